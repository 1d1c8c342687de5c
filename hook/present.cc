// The input shapes read here are those of Claude Code's hooks reference
// (docs/hooks.md, "PreToolUse input"): Bash has "command" and an optional
// "description"; Edit has "file_path", "old_string", "new_string" and
// "replace_all"; Write has "file_path" and "content"; ExitPlanMode has
// "plan" ("Plan content in Markdown. Injected from the plan file on disk");
// AskUserQuestion has "questions", each "with a `question` string, short
// `header`, `options` array, and optional `multiSelect` flag". Permission
// update entries ("Permission update entries") have a "type" (addRules,
// replaceRules, removeRules, setMode, addDirectories, removeDirectories)
// and a "destination" (session, localSettings, projectSettings,
// userSettings).
#include "hook/present.h"

#include <string_view>
#include <vector>

namespace qp::hook {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";  // U+2026

std::string field(const JsonValue& input, std::string_view key) {
  if (!input.isObject()) return "";
  return input.getString(key).value_or("");
}

// head + body + tail within limit, cutting only the body.
std::string framed(const std::string& head, const std::string& body, const std::string& tail, size_t limit) {
  size_t fixed = head.size() + tail.size();
  if (fixed >= limit) return cutToFit(head + body + tail, limit);
  return head + cutToFit(body, limit - fixed) + tail;
}

// Every field as "key: value", strings as they are.
std::string fieldLines(const JsonValue& input) {
  std::string out;
  if (input.isObject()) {
    for (const auto& [k, v] : input.members()) out += "\n" + k + ": " + (v.isString() ? v.text() : v.dump());
  } else if (!input.isNull()) {
    out += "\n" + input.dump();
  }
  return out;
}

// "in this project" and the like, for an entry's destination.
std::string destinationWords(const std::string& destination) {
  if (destination == "session") return " for this session";
  if (destination == "localSettings") return " in this project";
  if (destination == "projectSettings") return " in this project, for everyone";
  if (destination == "userSettings") return " in every project";
  return "";
}

// One rule {toolName, ruleContent?} in words: `npm test` for Bash, the
// tool's name and its pattern otherwise, the tool alone without one.
std::string ruleWords(const JsonValue& rule) {
  std::string tool = field(rule, "toolName");
  std::string content = field(rule, "ruleContent");
  if (tool.empty()) return "";
  if (content.empty()) return tool;
  if (tool == "Bash" || tool == "PowerShell") return "`" + content + "`";
  return tool + " `" + content + "`";
}

std::string joinWords(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string cutToFit(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t end = limit >= kEllipsis.size() ? limit - kEllipsis.size() : 0;
  // Back up over continuation bytes to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return s.substr(0, end) + kEllipsis;
}

std::string permissionQuestion(const std::string& toolName, const JsonValue& input, size_t limit) {
  std::string head = "Allow " + toolName + "?";
  std::string command = field(input, "command");
  if ((toolName == "Bash" || toolName == "PowerShell") && !command.empty()) {
    std::string description = field(input, "description");
    if (!description.empty()) head += "\n" + description;
    return framed(head + "\n```\n", command, "\n```", limit);
  }
  std::string path = field(input, "file_path");
  if (toolName == "Edit" && !path.empty()) {
    head = "Allow Edit of " + path + "?";
    if (input.get("replace_all") != nullptr && input.get("replace_all")->isBool() &&
        input.get("replace_all")->boolValue()) {
      head += " (every occurrence)";
    }
    // The two texts share what is left, each cut to its half.
    std::string before = "\nBefore:\n", after = "\nAfter:\n";
    size_t fixed = head.size() + before.size() + after.size();
    if (fixed >= limit) return cutToFit(head, limit);
    size_t half = (limit - fixed) / 2;
    return head + before + cutToFit(field(input, "old_string"), half) + after +
           cutToFit(field(input, "new_string"), limit - fixed - half);
  }
  if (toolName == "Write" && !path.empty()) {
    return framed("Allow Write of " + path + "?\n", field(input, "content"), "", limit);
  }
  return cutToFit(head + fieldLines(input), limit);
}

std::string planQuestion(const JsonValue& input, size_t limit) {
  std::string plan = field(input, "plan");
  if (plan.empty()) return cutToFit("Approve Claude's plan?" + fieldLines(input), limit);
  return framed("Approve Claude's plan?\n\n", plan, "", limit);
}

std::string userQuestionPrompt(const JsonValue& question, size_t index, size_t count, size_t limit) {
  std::string head = count > 1 ? "Claude asks (" + std::to_string(index + 1) + " of " + std::to_string(count) + ")"
                               : std::string("Claude asks");
  std::string header = field(question, "header");
  if (!header.empty()) head += ", " + header;
  std::string body = head + ":\n" + field(question, "question");
  const JsonValue* options = question.get("options");
  if (options != nullptr && options->isArray()) {
    for (const JsonValue& o : options->items()) {
      std::string description = field(o, "description");
      if (!description.empty()) body += "\n\xE2\x80\xA2 " + field(o, "label") + ": " + description;
    }
  }
  return cutToFit(body, limit);
}

std::string suggestionLabel(const JsonValue& entry) {
  std::string type = field(entry, "type");
  std::string where = destinationWords(field(entry, "destination"));
  std::string words;
  if (type == "addRules" && field(entry, "behavior") == "allow") {
    std::vector<std::string> rules;
    const JsonValue* list = entry.get("rules");
    if (list == nullptr || !list->isArray()) return "";
    for (const JsonValue& r : list->items()) {
      std::string w = ruleWords(r);
      if (w.empty()) return "";
      rules.push_back(w);
    }
    if (rules.empty()) return "";
    words = "Always allow " + joinWords(rules) + where;
  } else if (type == "addDirectories") {
    std::vector<std::string> dirs;
    const JsonValue* list = entry.get("directories");
    if (list == nullptr || !list->isArray()) return "";
    for (const JsonValue& d : list->items()) {
      if (!d.isString() || d.text().empty()) return "";
      dirs.push_back(d.text());
    }
    if (dirs.empty()) return "";
    words = "Allow, and allow access to " + joinWords(dirs) + where;
  } else if (type == "setMode" && !field(entry, "mode").empty()) {
    std::string mode = field(entry, "mode");
    words = mode == "acceptEdits" ? "Allow, and accept edits from now on" : "Allow, and switch to " + mode + " mode";
    words += where;
  } else {
    return "";
  }
  return cutToFit(words, kOptionLimit);
}

}  // namespace qp::hook
