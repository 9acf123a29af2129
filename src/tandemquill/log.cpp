#include "tandemquill/log.hpp"

#include <chrono>
#include <ctime>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace tandemquill::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct State {
  std::vector<Directive> directives{{"tandemquill", Level::info}, {"tql", Level::info}};
  std::mutex write_mutex;
};

State& state() {
  static State s;
  return s;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

const char* level_text(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "";
}

void append_fields(std::string& out, std::span<const Field> fields) {
  for (const auto& f : fields) {
    out += ' ';
    out.append(f.name);
    out += '=';
    if (f.text) {
      out += '"';
      out += f.value;
      out += '"';
    } else {
      out += f.value;
    }
  }
}

}  // namespace

Span::Span(std::string n, std::initializer_list<Field> f, const Span* p) : name(std::move(n)), parent(p) {
  append_fields(fields, {f.begin(), f.size()});
  if (!fields.empty()) fields.erase(0, 1);
}

bool enabled(std::string_view target, Level level) noexcept {
  const Directive* best = nullptr;
  for (const auto& d : state().directives)
    if (target_matches(target, d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  return best && level >= best->level;
}

void emit(std::string_view target, Level level, std::string_view message, std::span<const Field> fields,
          const Span* span) {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000, level_text(level));
  std::vector<const Span*> chain;
  for (const Span* s = span; s; s = s->parent) chain.push_back(s);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    line += (*it)->name;
    if (!(*it)->fields.empty()) line += "{" + (*it)->fields + "}";
    line += ": ";
  }
  line.append(target);
  line += ": ";
  line.append(message);
  append_fields(line, fields);
  line += '\n';
  std::lock_guard lock(state().write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tandemquill::log
