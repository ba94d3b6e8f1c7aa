#include "tessary_pruv_dev_mcp/params.hpp"

#include "platform/records.hpp"

namespace tessary_pruv_dev_mcp {
namespace {

using platform::json;
using platform::records::Options;
using platform::records::Reader;
using platform::records::Unknown;

constexpr Options kRefuseUnknown{.unknown = Unknown::refuse};

}  // namespace

std::expected<ShellParams, std::string> ShellParams::read(const json& value) {
  ShellParams p;
  Reader r(value, "ShellParams");
  r.required("command", p.command).optional("workdir", p.workdir).optional("timeout_ms", p.timeout_ms);
  return r.finish(std::move(p));
}

std::expected<ReadFileParams, std::string> ReadFileParams::read(const json& value) {
  ReadFileParams p;
  Reader r(value, "ReadFileParams");
  r.required("path", p.path).optional("offset", p.offset).optional("limit", p.limit).optional("workdir", p.workdir);
  return r.finish(std::move(p));
}

std::expected<WriteFileParams, std::string> WriteFileParams::read(const json& value) {
  WriteFileParams p;
  Reader r(value, "WriteFileParams");
  r.required("path", p.path).required("content", p.content).optional("workdir", p.workdir);
  return r.finish(std::move(p));
}

std::expected<StrReplaceParams, std::string> StrReplaceParams::read(const json& value) {
  StrReplaceParams p;
  Reader r(value, "StrReplaceParams");
  r.required("path", p.path)
      .required("old_str", p.old_str)
      .required("new_str", p.new_str)
      .defaulted("replace_all", p.replace_all)
      .optional("workdir", p.workdir);
  return r.finish(std::move(p));
}

std::expected<ViewImageParams, std::string> ViewImageParams::read(const json& value) {
  ViewImageParams p;
  Reader r(value, "ViewImageParams");
  r.required("source", p.source).optional("max_dim", p.max_dim).optional("workdir", p.workdir);
  return r.finish(std::move(p));
}

std::expected<WebFetchParams, std::string> WebFetchParams::read(const json& value) {
  WebFetchParams p;
  Reader r(value, "WebFetchParams");
  r.required("url", p.url).optional("max_chars", p.max_chars);
  return r.finish(std::move(p));
}

std::expected<WebSearchParams, std::string> WebSearchParams::read(const json& value) {
  WebSearchParams p;
  Reader r(value, "WebSearchParams");
  r.required("query", p.query)
      .defaulted("domains", p.domains)
      .optional("recency_days", p.recency_days)
      .optional("max_results", p.max_results);
  return r.finish(std::move(p));
}

std::expected<SpreadsheetSheet, std::string> SpreadsheetSheet::read(const json& value) {
  SpreadsheetSheet p;
  // Keeps the default unknown-key handling but turns on positional.
  Reader r(value, "SpreadsheetSheet", Options{.positional = true});
  r.required("name", p.name).required("headers", p.headers).defaulted("rows", p.rows);
  return r.finish(std::move(p));
}

std::expected<CreateSpreadsheetParams, std::string> CreateSpreadsheetParams::read(const json& value) {
  CreateSpreadsheetParams p;
  Reader r(value, "CreateSpreadsheetParams");
  r.required("path", p.path).required("sheets", p.sheets).optional("workdir", p.workdir);
  return r.finish(std::move(p));
}

std::expected<TodoItem, std::string> TodoItem::read(const json& value) {
  TodoItem p;
  // Spells out its options inline because it needs both refuse and positional. It passes the label
  // "Item" rather than the type name.
  Reader r(value, "Item", Options{.unknown = Unknown::refuse, .positional = true});
  r.required("text", p.text).defaulted("done", p.done);
  return r.finish(std::move(p));
}

std::expected<TodoParams, std::string> TodoParams::read(const json& value) {
  TodoParams p;
  Reader r(value, "TodoParams", kRefuseUnknown);
  r.optional("todos", p.todos);
  return r.finish(std::move(p));
}

std::expected<HookParams, std::string> HookParams::read(const json& value) {
  // Binds no key, so under Unknown::refuse any key present counts as unknown.
  Reader r(value, "HookParams", kRefuseUnknown);
  return r.finish(HookParams{});
}

}  // namespace tessary_pruv_dev_mcp
