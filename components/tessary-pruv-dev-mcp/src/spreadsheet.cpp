/*
 * Builds an .xlsx workbook in memory from JSON-like sheet data, and `run` also writes it to a
 * file. Sheet names are cleaned of characters XML forbids, then `check` enforces the limits on
 * sheets, names, headers, rows and cells before anything is built. `assemble` creates each package
 * part as an XML string: content types, package and workbook relationships, the workbook, styles,
 * and one worksheet per sheet, numbered from 1 in the order given. `zip` packs the parts
 * uncompressed into one archive. `build` returns the bytes; `run` also resolves the output path
 * and writes the bytes atomically.
 */
#include "tessary_pruv_dev_mcp/spreadsheet.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "platform/utf8.hpp"
#include "tessary_pruv_dev_mcp/paths.hpp"
#include "text.hpp"

namespace tessary_pruv_dev_mcp::spreadsheet {
namespace {

// XML declaration that starts every part.
constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kDocRelsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Characters that XML 1.0 does not allow anywhere in a document: most C0
// controls and the two non-characters U+FFFE and U+FFFF. A workbook holding
// one cannot be opened, so they are dropped.
std::string without_forbidden_xml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    // `next_char` decodes one character and advances `pos` past it; allowed characters are copied
    // as their original bytes, so "a\x01b" becomes "ab".
    const auto c = text::next_char(s, pos);
    const bool forbidden = (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
    if (!forbidden) out.append(s.substr(start, pos - start));
  }
  return out;
}

// Spreadsheet programs refuse these in a sheet name.
bool refused_sheet_name(std::string_view name) {
  // `check` rejects empty and blank names before calling this, so `front` and `back` never see an
  // empty name.
  return name.find_first_of(":\\/?*[]") != std::string_view::npos || name.front() == '\'' ||
         name.back() == '\'';
}

// Only ASCII letters are folded: "Data" and "DATA" match, but non-ASCII letters of different case
// do not.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Built once on first use as a function-local static, then shared by every `crc32` call.
const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Table-driven CRC-32 with all-ones start and final inversion, the checksum ZIP entries carry;
// "123456789" gives 0xCBF43926.
std::uint32_t crc32(std::string_view data) {
  const auto& t = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Little-endian byte order, as ZIP fields use: `put32(out, 0x12345678)` appends the bytes 78 56 34
// 12.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// One archive member: its path inside the package and its bytes.
struct Entry {
  std::string name;
  std::string content;
};

// Writes each entry's local header and data at once and builds the central directory alongside it;
// the directory and the end record follow the last entry.
std::expected<std::string, ToolError> zip(const std::vector<Entry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    // Name lengths are 16-bit fields and sizes are 32-bit fields, so larger values could not be
    // stored.
    if (e.name.size() >= 65536 || e.content.size() >= 4294967296ull) {
      return std::unexpected(ToolError{kInternalError, "spreadsheet component is too large"});
    }
    const auto crc = crc32(e.content);
    const auto size = static_cast<std::uint32_t>(e.content.size());
    // The local header's position is recorded now, because the central directory entry must point
    // back to it.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Stored entry: method 0 and zero time and date fields, so the compressed and uncompressed
    // sizes are both the content size.
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += e.content;

    // Central directory entry: same CRC and sizes, no extra field, comment or attributes, then the
    // local header's offset.
    put32(central, 0x02014B50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.name;
  }
  // The end record gives the entry count twice (this disk and in total), the directory's size and
  // its offset.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// Fixed stylesheet with two cell formats: index 0 is the default, and index 1 uses the bold font,
// the solid fill and the thin bottom border for header cells.
std::string styles() {
  std::string s(kDecl);
  s += fmt::format("<styleSheet xmlns=\"{}\">\n", kMainNs);
  s += "<numFmts count=\"0\"/><fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Aptos\"/></font>"
       "<font><b/><sz val=\"11\"/><name val=\"Aptos\"/></font></fonts>\n";
  // Fills 0 and 1 are the none and gray125 pair that spreadsheet programs expect at those indexes;
  // the header fill is index 2.
  s += "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>"
       "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFE8EEF7\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>\n";
  s += "<borders count=\"2\"><border/><border><bottom style=\"thin\"><color rgb=\"FF9AA9BC\"/></bottom></border></borders>\n";
  s += "<cellStyleXfs count=\"1\"><xf/></cellStyleXfs><cellXfs count=\"2\"><xf/>"
       "<xf fontId=\"1\" fillId=\"2\" borderId=\"1\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\"/></cellXfs>\n";
  s += "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles><dxfs count=\"0\"/>"
       "<tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium2\" defaultPivotStyle=\"PivotStyleMedium9\"/>\n";
  s += "</styleSheet>";
  return s;
}

// Row 1 holds the headers, and data row r is written as sheet row r + 2; cell references are built
// from the column letters and the row number.
std::string worksheet(const SpreadsheetSheet& sheet) {
  std::string s(kDecl);
  s += fmt::format("<worksheet xmlns=\"{}\">", kMainNs);
  // Freezes the first row, so the headers stay visible while scrolling.
  s += "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
       "state=\"frozen\"/></sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/><sheetData>";
  s += "<row r=\"1\">";
  for (std::size_t c = 0; c < sheet.headers.size(); ++c) {
    s += inline_cell(column_letters(c + 1) + "1", 1, without_forbidden_xml(sheet.headers[c]));
  }
  s += "</row>";
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    const std::size_t row = r + 2;
    s += fmt::format("<row r=\"{}\">", row);
    const auto& cells = sheet.rows[r];
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::string ref = column_letters(c + 1) + std::to_string(row);
      const auto& v = cells[c];
      // Null gives an empty cell, a boolean becomes 1 or 0, and a number keeps its JSON text as
      // the value. A string becomes an inline string; an array or object is written as its JSON
      // text.
      if (v.is_null()) {
        s += fmt::format("<c r=\"{}\"/>", ref);
      } else if (v.is_boolean()) {
        s += fmt::format("<c r=\"{}\" t=\"b\"><v>{}</v></c>", ref, v.get<bool>() ? 1 : 0);
      } else if (v.is_number()) {
        s += fmt::format("<c r=\"{}\"><v>{}</v></c>", ref, platform::dump(v));
      } else if (v.is_string()) {
        s += inline_cell(ref, 0, without_forbidden_xml(v.get_ref<const std::string&>()));
      } else {
        s += inline_cell(ref, 0, platform::dump(v));
      }
    }
    s += "</row>";
  }
  s += "</sheetData>";
  // The filter covers the headers and all rows: 3 headers and 5 rows give "A1:C6". A sheet with no
  // rows gets no filter.
  if (!sheet.rows.empty()) {
    s += fmt::format("<autoFilter ref=\"A1:{}{}\"/>", column_letters(sheet.headers.size()), sheet.rows.size() + 1);
  }
  s += "</worksheet>";
  return s;
}

// Returns the first problem found, walking sheets in order and, within each sheet, name, headers,
// row count, then cells.
std::optional<ToolError> check(const std::vector<SpreadsheetSheet>& sheets) {
  auto invalid = [](std::string m) { return ToolError{kInvalidParams, std::move(m)}; };
  if (sheets.empty()) return invalid("sheets must contain at least one sheet");
  if (sheets.size() > kMaxSheets) return invalid(fmt::format("workbook cannot contain more than {} sheets", kMaxSheets));
  std::vector<std::string> seen;
  for (const auto& sheet : sheets) {
    const auto& name = sheet.name;
    // A name made only of whitespace counts as empty; the byte limit applies to the name after
    // cleaning.
    if (platform::trim_unicode(name).empty() || name.size() > kMaxSheetNameBytes) {
      return invalid("sheet names must be 1-31 bytes");
    }
    if (refused_sheet_name(name)) {
      return invalid(fmt::format(
          "sheet name {} must not contain any of : \\ / ? * [ ] nor begin or end with an apostrophe", name));
    }
    // Duplicate names are compared ignoring ASCII case, against every earlier sheet.
    auto lower = ascii_lower(name);
    for (const auto& s : seen) {
      if (s == lower) return invalid(fmt::format("duplicate sheet name: {}", name));
    }
    seen.push_back(std::move(lower));
    if (sheet.headers.empty() || sheet.headers.size() > kMaxHeaders) {
      return invalid(fmt::format("sheet {} must have 1-{} headers", name, kMaxHeaders));
    }
    if (sheet.rows.size() > kMaxRows) return invalid(fmt::format("sheet {} exceeds {} rows", name, kMaxRows));
    for (const auto& row : sheet.rows) {
      // Rows may be shorter than the header row; the missing cells are simply absent.
      if (row.size() > sheet.headers.size()) return invalid(fmt::format("a row in {} has more cells than headers", name));
      for (const auto& cell : row) {
        // Size is measured on the cell's JSON text, so a string's quotes and escapes count toward
        // the limit.
        if (platform::dump(cell).size() > kMaxCellBytes) {
          return invalid(fmt::format("a cell in {} exceeds {} bytes", name, kMaxCellBytes));
        }
      }
    }
  }
  return std::nullopt;
}

// Only names are cleaned here; header and string cell text is cleaned as each worksheet is
// written.
std::vector<SpreadsheetSheet> cleaned(const std::vector<SpreadsheetSheet>& sheets) {
  std::vector<SpreadsheetSheet> out = sheets;
  for (auto& s : out) s.name = without_forbidden_xml(s.name);
  return out;
}

}  // namespace

// Works byte by byte; UTF-8 continuation bytes never match the five ASCII characters, so
// multi-byte text passes through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Bijective base 26 with the column counted from 1: 1 gives "A", 26 gives "Z", and 28 gives "AB"
// (27 % 26 = 1 is 'B', then 27 / 26 = 1 gives 'A'). Zero gives an empty string.
std::string column_letters(std::size_t column) {
  std::string out;
  while (column > 0) {
    const std::size_t rem = (column - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    column = (column - 1) / 26;
  }
  return out;
}

// `xml:space="preserve"` is added only when the value starts or ends with whitespace, which
// readers would otherwise trim.
std::string inline_cell(std::string_view reference, int style, std::string_view value) {
  const bool keep_space = !value.empty() && (platform::leading_space_len(value) != 0 ||
                                             platform::trailing_space_len(value) != 0);
  return fmt::format("<c r=\"{}\" s=\"{}\" t=\"inlineStr\"><is><t{}>{}</t></is></c>", reference, style,
                     keep_space ? " xml:space=\"preserve\"" : "", xml_escape(value));
}

// Expects sheets that already passed `check`. The relationship ids must agree across parts: sheet
// k is `rId`k in the workbook, maps to `worksheets/sheet`k`.xml` in the workbook relationships,
// and has a content-type override under that part name.
static std::expected<std::string, ToolError> assemble(const std::vector<SpreadsheetSheet>& sheets) {
  std::vector<Entry> entries;

  std::string types(kDecl);
  types += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  types += "\n<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  types += "\n<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  types += "\n<Override PartName=\"/xl/workbook.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  types += "\n<Override PartName=\"/xl/styles.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  for (std::size_t k = 1; k <= sheets.size(); ++k) {
    types += fmt::format("<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
                         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>",
                         k);
  }
  types += "</Types>";
  entries.push_back({"[Content_Types].xml", std::move(types)});

  // Package relationships point at the workbook, the part a reader opens first.
  entries.push_back({"_rels/.rels",
                     fmt::format("{}<Relationships xmlns=\"{}\">\n<Relationship Id=\"rId1\" Type=\"{}/officeDocument\" "
                                 "Target=\"xl/workbook.xml\"/>\n</Relationships>",
                                 kDecl, kPackageRelsNs, kDocRelsNs)});

  std::string workbook = fmt::format("{}<workbook xmlns=\"{}\" xmlns:r=\"{}\">\n<bookViews><workbookView/></bookViews><sheets>",
                                     kDecl, kMainNs, kDocRelsNs);
  for (std::size_t k = 1; k <= sheets.size(); ++k) {
    workbook += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", xml_escape(sheets[k - 1].name), k, k);
  }
  workbook += "</sheets></workbook>";
  entries.push_back({"xl/workbook.xml", std::move(workbook)});

  std::string rels = fmt::format("{}<Relationships xmlns=\"{}\">", kDecl, kPackageRelsNs);
  // The styles relationship uses its own id, so it cannot clash with the numbered sheet ids.
  for (std::size_t k = 1; k <= sheets.size(); ++k) {
    rels += fmt::format("<Relationship Id=\"rId{}\" Type=\"{}/worksheet\" Target=\"worksheets/sheet{}.xml\"/>", k,
                        kDocRelsNs, k);
  }
  rels += fmt::format("<Relationship Id=\"rIdStyles\" Type=\"{}/styles\" Target=\"styles.xml\"/></Relationships>",
                      kDocRelsNs);
  entries.push_back({"xl/_rels/workbook.xml.rels", std::move(rels)});

  entries.push_back({"xl/styles.xml", styles()});
  for (std::size_t k = 1; k <= sheets.size(); ++k) {
    entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", k), worksheet(sheets[k - 1])});
  }
  return zip(entries);
}

// Same cleaning and checks as `run`, but only returns the archive bytes.
std::expected<std::string, ToolError> build(const std::vector<SpreadsheetSheet>& given) {
  const auto sheets = cleaned(given);
  if (auto err = check(sheets)) return std::unexpected(*err);
  return assemble(sheets);
}

std::expected<std::string, ToolError> run(const std::filesystem::path& server_workdir,
                                          const CreateSpreadsheetParams& params) {
  // Every check, the path's included, runs before anything is built.
  const auto sheets = cleaned(params.sheets);
  if (auto err = check(sheets)) return std::unexpected(*err);
  const std::filesystem::path base = params.workdir ? std::filesystem::path(*params.workdir) : server_workdir;
  // The output path is resolved against the call's workdir, or the server's own when none is
  // given; a path that cannot be resolved is an invalid parameter.
  auto target = paths::resolve_output_path(base, params.path);
  if (!target) return std::unexpected(ToolError{kInvalidParams, target.error()});
  auto bytes = assemble(sheets);
  if (!bytes) return std::unexpected(bytes.error());
  // Build failures and write failures are internal errors. Nothing is written unless every check
  // and the build succeed.
  if (auto w = write_file::atomic_write(*target, *bytes); !w) {
    return std::unexpected(
        ToolError{kInternalError, fmt::format("failed to write {}: {}", target->string(), w.error())});
  }
  std::string names;
  for (const auto& s : sheets) {
    if (!names.empty()) names += ", ";
    names += s.name;
  }
  return fmt::format("Created {} ({} bytes) with sheet(s): {}.", target->string(), bytes->size(), names);
}

}  // namespace tessary_pruv_dev_mcp::spreadsheet
