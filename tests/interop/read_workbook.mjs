// Opens a workbook with an independent XLSX reader and prints what it sees:
// per sheet its name, the cell values row by row, the frozen rows and the
// auto-filter range.
import ExcelJS from 'exceljs';

const [, , file] = process.argv;
const book = new ExcelJS.Workbook();
await book.xlsx.readFile(file);
const out = [];
book.eachSheet((sheet) => {
  const rows = [];
  sheet.eachRow({ includeEmpty: true }, (row) => {
    const values = [];
    for (let c = 1; c <= row.cellCount; c++) {
      const v = row.getCell(c).value;
      values.push(v === undefined ? null : v);
    }
    rows.push(values);
  });
  const view = (sheet.views || [])[0] || {};
  const filter = sheet.autoFilter;
  out.push({ name: sheet.name, rows, frozen: view.ySplit ?? null, autoFilter: typeof filter === 'string' ? filter : filter ?? null });
});
process.stdout.write(JSON.stringify(out));
