/*
 * Maps request paths to handlers through a trie of path segments, and supplies the header,
 * parameter and response helpers around it. add() and merge() grow the trie through route_for(),
 * whose end nodes point at Routes owned by routes_, each mapping method names to handlers. match()
 * splits a path the same way, walks the trie with backtracking and percent-decodes the captured
 * segments.
 */
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "tandemquill/server/http.hpp"
#include "tandemquill/utf8.hpp"

namespace tandemquill::server {

// The unsigned char cast keeps bytes above 127 out of tolower's undefined negative range; the
// lengths must match before any byte is compared.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) out.emplace_back(v);
  return out;
}

// Removes every field of that name, in any letter case, before appending, so a replaced header
// also moves to the end of the list.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool Request::is_websocket_upgrade() const {
  auto up = headers.get("upgrade");
  return up && iequals(*up, "websocket");
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// Each node has literal children keyed by exact text, at most one capture child whose name is
// fixed by the first pattern that used that position, and a route only where a pattern ends.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::string capture_name;
  std::unique_ptr<Node> capture;
  Route* route = nullptr;
};

namespace {

// Drops one leading slash and keeps empty pieces: "/" gives one empty segment, "/a//b" gives "a",
// "", "b", and "/a/" gives "a", "".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Only %XX escapes are decoded; '+' stays as is. A '%' with fewer than two characters after it, a
// non-hex digit, a NUL in the result or invalid UTF-8 fails: "a%20b" gives "a b", while "%4" gives
// nothing.
std::optional<std::string> percent_decode_segment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (raw.size() - i < 3) return std::nullopt;
    const int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (out.find('\0') != std::string::npos || !utf8::valid(out)) return std::nullopt;
  return out;
}

// Patterns with the same path share one Route, so each method added under it lands in the same
// map. A capture at a position already captured under another name throws, as "/d/:id" followed by
// "/d/:doc" does.
Router::Route& Router::route_for(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument(fmt::format("route path must begin with '/': {}", pattern));
  if (!root_) root_ = std::make_shared<Node>();
  Node* node = root_.get();
  for (auto seg : split_path(pattern)) {
    if (!seg.empty() && seg.front() == ':') {
      auto name = seg.substr(1);
      if (name.empty()) throw std::invalid_argument(fmt::format("empty capture name in {}", pattern));
      if (node->capture && node->capture_name != name)
        throw std::invalid_argument(
            fmt::format("capture ':{}' in {} conflicts with ':{}'", name, pattern, node->capture_name));
      if (!node->capture) {
        node->capture = std::make_unique<Node>();
        node->capture_name = std::string(name);
      }
      node = node->capture.get();
    } else {
      auto& child = node->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (!node->route) {
    routes_.push_back(std::make_unique<Route>());
    routes_.back()->pattern = std::string(pattern);
    node->route = routes_.back().get();
  }
  return *node->route;
}

// A second handler for the same method and pattern throws rather than replacing the first.
void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  auto& route = route_for(pattern);
  if (route.methods.contains(method))
    throw std::invalid_argument(fmt::format("{} {} is already routed", method, pattern));
  route.methods.emplace(std::string(method), std::move(handler));
}

// Goes through add(), so a method and pattern already routed here throws exactly as direct
// registration would.
void Router::merge(Router&& other) {
  for (auto& r : other.routes_)
    for (auto& [method, handler] : r->methods) add(method, r->pattern, std::move(handler));
  other.routes_.clear();
  other.root_.reset();
}

namespace {

using Captures = std::vector<std::pair<const std::string*, std::string_view>>;

// Depth-first: the literal child first, the capture only when the literal branch routes
// nothing below it.
const Router::Node* walk(const Router::Node* node, const std::vector<std::string_view>& segs, std::size_t i,
                         Captures& captures) {
  if (i == segs.size()) return node->route ? node : nullptr;
  auto seg = segs[i];
  if (auto it = node->literals.find(seg); it != node->literals.end())
    if (auto found = walk(it->second.get(), segs, i + 1, captures)) return found;
  // Captures never take an empty segment, and are tried only after the literal branch fails: with
  // "/a/b" and "/a/:x/c" routed, "/a/b/c" finds no "c" under "b" and ends with x = "b".
  if (node->capture && !seg.empty()) {
    captures.emplace_back(&node->capture_name, seg);
    if (auto found = walk(node->capture.get(), segs, i + 1, captures)) return found;
    // Undoes the capture so a failed branch leaves no stale parameter behind.
    captures.pop_back();
  }
  return nullptr;
}

}  // namespace

// Nothing when no pattern fits the path. A fitting pattern always gives a Match: with a handler
// when the method is routed, otherwise with the sorted list of allowed methods.
std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  if (!root_) return std::nullopt;
  auto segs = split_path(path);
  Captures captures;
  const Node* hit = walk(root_.get(), segs, 0, captures);
  if (!hit) return std::nullopt;

  Match m;
  const Route& route = *hit->route;
  m.pattern = route.pattern;
  for (auto& [name, value] : captures) {
    auto decoded = percent_decode_segment(value);
    // An undecodable capture is left out of params; only the first such name is kept in
    // invalid_param.
    if (!decoded) {
      if (m.invalid_param.empty()) m.invalid_param = *name;
      continue;
    }
    m.params.emplace(*name, std::move(*decoded));
  }
  auto it = route.methods.find(method);
  // HEAD uses the GET handler when it has none of its own.
  if (it == route.methods.end() && method == "HEAD") it = route.methods.find("GET");
  if (it != route.methods.end()) {
    m.handler = &it->second;
    return m;
  }
  for (const auto& [name, _] : route.methods) {
    m.allowed.push_back(name);
    if (name == "GET") m.allowed.push_back("HEAD");
  }
  std::sort(m.allowed.begin(), m.allowed.end());
  return m;
}

void Router::for_each(
    const std::function<void(std::string_view method, std::string_view pattern, const Handler&)>& f) const {
  for (const auto& r : routes_)
    for (const auto& [method, handler] : r->methods) f(method, r->pattern, handler);
}

}  // namespace tandemquill::server
