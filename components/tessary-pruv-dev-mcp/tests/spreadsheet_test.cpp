/*
 * Tests for the spreadsheet module, which packs sheets of headers and JSON rows into an .xlsx ZIP
 * archive. The local entry() helper walks the archive's local file headers to extract one part by
 * name. That lets the worksheet XML be compared byte for byte with a golden string. Other tests
 * cover column lettering, cell XML and escaping, and the validation errors build returns. A last
 * test has run write a file and a separate Node script read it back.
 */
#include "tessary_pruv_dev_mcp/spreadsheet.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "helper_fixture.hpp"

namespace ss = tessary_pruv_dev_mcp::spreadsheet;
using tessary_pruv_dev_mcp::SpreadsheetSheet;
using json = platform::json;

namespace {

// Builds a SpreadsheetSheet in name, headers, rows order; rows default to none.
SpreadsheetSheet sheet(std::string name, std::vector<std::string> headers, std::vector<std::vector<json>> rows = {}) {
  return SpreadsheetSheet{std::move(name), std::move(headers), std::move(rows)};
}

// The stored content of one entry of our archive (entries are stored, so
// the bytes follow the local header directly).
std::string entry(const std::string& zip, const std::string& name) {
  // Offsets follow the ZIP local file header: signature at 0, size at 18, name length at 26, name
  // at 30.
  std::size_t at = 0;
  while (at + 30 <= zip.size() && zip.compare(at, 4, "PK\x03\x04") == 0) {
    auto u16 = [&](std::size_t o) { return std::uint32_t(uint8_t(zip[o])) | std::uint32_t(uint8_t(zip[o + 1])) << 8; };
    // The 32-bit size is assembled from two little-endian halves. For example, bytes 10 00 01 00
    // give 0x10 | 0x1 << 16 = 65552.
    const std::uint32_t size = u16(at + 18) | u16(at + 20) << 16;
    const std::uint32_t name_len = u16(at + 26);
    if (zip.compare(at + 30, name_len, name) == 0) return zip.substr(at + 30 + name_len, size);
    // Skips header, name and data to reach the next header. The extra-field length at offset 28 is
    // not added, so this needs entries with no extra field.
    at += 30 + name_len + size;
  }
  // The sentinel makes a missing part show up by name in a failed comparison.
  return "<missing " + name + ">";
}

}  // namespace

TEST(Spreadsheet, CellsAndLetters) {
  // Letters count in bijective base 26: 27 gives AA, and 256 = 9·26 + 22 gives IV.
  EXPECT_EQ(ss::column_letters(1), "A");
  EXPECT_EQ(ss::column_letters(26), "Z");
  EXPECT_EQ(ss::column_letters(27), "AA");
  EXPECT_EQ(ss::column_letters(256), "IV");
  EXPECT_EQ(ss::xml_escape("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&apos;b");
  // The style index goes into s and the text is XML-escaped. A leading space adds
  // xml:space="preserve"; plain text gets a bare <t>.
  EXPECT_EQ(ss::inline_cell("B2", 0, " lead"),
            "<c r=\"B2\" s=\"0\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> lead</t></is></c>");
  EXPECT_EQ(ss::inline_cell("A1", 1, "a<b"), "<c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t>a&lt;b</t></is></c>");
}

TEST(Spreadsheet, SheetPartGolden) {
  // Row 2 shows null becoming an empty cell, true becoming t="b" with 1, and a number becoming a
  // plain <v>. Row 3 shows control bytes dropped and an object written as its JSON text. Header
  // cells use style 1 and data strings style 0.
  auto zip = ss::build({sheet("Data", {"a", "b", "c"},
                              {{nullptr, true, 3.5}, {"x\x01y", json{{"k", 1}}}})});
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_EQ(entry(*zip, "xl/worksheets/sheet1.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetViews>"
            "<sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
            "state=\"frozen\"/></sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/><sheetData>"
            "<row r=\"1\"><c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t>a</t></is></c>"
            "<c r=\"B1\" s=\"1\" t=\"inlineStr\"><is><t>b</t></is></c><c r=\"C1\" s=\"1\" t=\"inlineStr\"><is><t>c</t>"
            "</is></c></row><row r=\"2\"><c r=\"A2\"/><c r=\"B2\" t=\"b\"><v>1</v></c><c r=\"C2\"><v>3.5</v></c></row>"
            "<row r=\"3\"><c r=\"A3\" s=\"0\" t=\"inlineStr\"><is><t>xy</t></is></c>"
            "<c r=\"B3\" s=\"0\" t=\"inlineStr\"><is><t>{&quot;k&quot;:1}</t></is></c></row></sheetData>"
            "<autoFilter ref=\"A1:C3\"/></worksheet>");
  // Equal input, equal bytes.
  EXPECT_EQ(*zip, *ss::build({sheet("Data", {"a", "b", "c"}, {{nullptr, true, 3.5}, {"x\x01y", json{{"k", 1}}}})}));
  // With no data rows, no autoFilter is written.
  auto empty = ss::build({sheet("Data", {"a", "b"})});
  ASSERT_TRUE(empty);
  EXPECT_EQ(entry(*empty, "xl/worksheets/sheet1.xml").find("autoFilter"), std::string::npos);
  std::vector<std::string> headers(27, "h");
  // 27 headers end at column AA, and 3 rows under the header end at row 4.
  auto wide = ss::build({sheet("W", headers, {{1}, {2}, {3}})});
  EXPECT_NE(entry(*wide, "xl/worksheets/sheet1.xml").find("<autoFilter ref=\"A1:AA4\"/>"), std::string::npos);
}

TEST(Spreadsheet, Refusals) {
  // 33 sheets with distinct names, one over the 32-sheet limit.
  std::vector<SpreadsheetSheet> many(33, sheet("s", {"a"}));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "s" + std::to_string(i);
  struct Case {
    std::vector<SpreadsheetSheet> sheets;
    std::string message;
  } cases[] = {
      {{}, "sheets must contain at least one sheet"},
      {many, "workbook cannot contain more than 32 sheets"},
      {{sheet("  ", {"a"})}, "sheet names must be 1-31 bytes"},
      {{sheet(std::string(32, 'n'), {"a"})}, "sheet names must be 1-31 bytes"},
      {{sheet("Sales", {"a"}), sheet("SALES", {"a"})}, "duplicate sheet name: SALES"},
      {{sheet("a/b", {"a"})}, "sheet name a/b must not contain any of : \\ / ? * [ ] nor begin or end with an apostrophe"},
      {{sheet("'q", {"a"})}, "sheet name 'q must not contain any of : \\ / ? * [ ] nor begin or end with an apostrophe"},
      {{sheet("S", std::vector<std::string>(257, "h"))}, "sheet S must have 1-256 headers"},
      {{sheet("S", {})}, "sheet S must have 1-256 headers"},
      {{sheet("S", {"a"}, {{1, 2}})}, "a row in S has more cells than headers"},
      {{sheet("S", {"a"}, {{std::string(999'999, 'x')}})}, "a cell in S exceeds 1000000 bytes"},
  };
  // Notes on the cases: a blank name counts as empty. Duplicate names match regardless of case,
  // and the later name is reported. A 999,999-byte string fails while a 999,998-byte one passes,
  // so the limit is not on raw string length alone.
  for (const auto& c : cases) {
    auto r = ss::build(c.sheets);
    ASSERT_FALSE(r) << c.message;
    // -32602 is the JSON-RPC invalid-params code, used for every refusal.
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The edges that must pass: a 31-byte name and a 999,998-byte string cell.
  EXPECT_TRUE(ss::build({sheet(std::string(31, 'n'), {"a"}, {{std::string(999'998, 'x')}})}));
}

// An independent reader opens what we write.
TEST(InteropSpreadsheet, ReadByAWorkbookLibrary) {
  devmcp_test::TempTree t;
  tessary_pruv_dev_mcp::CreateSpreadsheetParams p;
  p.path = "book.xlsx";
  // The first sheet name needs XML escaping. The padded cell checks that spaces survive, and null,
  // float and bool values each take their own cell form.
  p.sheets = {sheet("Sales & <Co>", {"name", "n", "ok"}, {{"  padded ", 42, true}, {nullptr, 1.5, false}}),
              sheet("Second", {"x"}, {{json::array({1, 2})}})};
  auto r = ss::run(t.root(), p);
  ASSERT_TRUE(r) << r.error().message;
  const auto file = std::filesystem::canonical(t.root() / "book.xlsx");
  // The message gives the canonical path, the file size in bytes and the sheet names joined by ",
  // ".
  EXPECT_EQ(*r, "Created " + file.string() + " (" + std::to_string(std::filesystem::file_size(file)) +
                    " bytes) with sheet(s): Sales & <Co>, Second.");
  const auto script = std::filesystem::path(TP_SOURCE_DIR) / "tests/interop/read_workbook.mjs";
  const auto out = t.root() / "read.json";
  // The script's JSON output is redirected into read.json, which is parsed next.
  const std::string cmd = "node '" + script.string() + "' '" + file.string() + "' > '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  const auto got = json::parse(in);
  // The reader sees the array cell as its JSON text "[1,2]", one frozen row, and an autoFilter
  // covering header plus data.
  EXPECT_EQ(got, json::parse(R"([
    {"name":"Sales & <Co>","rows":[["name","n","ok"],["  padded ",42,true],[null,1.5,false]],"frozen":1,"autoFilter":"A1:C3"},
    {"name":"Second","rows":[["x"],["[1,2]"]],"frozen":1,"autoFilter":"A1:A2"}
  ])"));
}
