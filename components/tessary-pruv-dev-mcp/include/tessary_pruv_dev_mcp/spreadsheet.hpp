#pragma once
// The spreadsheet tool: a workbook in the Office Open XML format, written
// from sheets given as JSON. The XML parts and the ZIP container (stored
// entries, no time stamps) are written here, so equal input gives equal bytes.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tessary_pruv_dev_mcp/params.hpp"
#include "tessary_pruv_dev_mcp/tool_error.hpp"

namespace tessary_pruv_dev_mcp::spreadsheet {

inline constexpr std::size_t kMaxSheets = 32;
inline constexpr std::size_t kMaxSheetNameBytes = 31;
inline constexpr std::size_t kMaxHeaders = 256;
inline constexpr std::size_t kMaxRows = 100'000;
inline constexpr std::size_t kMaxCellBytes = 1'000'000;

std::string xml_escape(std::string_view text);
// Column letters of a 1-based column: 1 is A, 27 is AA.
std::string column_letters(std::size_t column);
std::string inline_cell(std::string_view reference, int style, std::string_view text);

// The workbook's bytes, or the reason it cannot be made.
std::expected<std::string, ToolError> build(const std::vector<SpreadsheetSheet>& sheets);

std::expected<std::string, ToolError> run(const std::filesystem::path& server_workdir,
                                          const CreateSpreadsheetParams& params);

}  // namespace tessary_pruv_dev_mcp::spreadsheet
