/*
 * Loads the yjs-made fixture files once and keeps them in function-local statics that later calls
 * reuse. Document fixtures come from every .json file except update_functions, sorted by path.
 * Function cases come from update_functions.json. Every field is read with at(), so a missing key
 * throws, and base64 fields are decoded into bytes.
 */
#include "crdt/fixtures.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace crdt_test {

namespace {

namespace fs = std::filesystem;

fs::path fixture_dir() { return fs::path(TQ_SOURCE_DIR) / "tests" / "crdt" / "fixtures"; }

json read_json(const fs::path& p) {
  std::ifstream in(p);
  // Fails with the path named instead of letting the parser report an empty stream.
  if (!in) throw std::runtime_error("cannot read fixture " + p.string());
  return json::parse(in);
}

Bytes b64(const json& j) { return base64_decode(j.get<std::string>()); }

}  // namespace

const std::vector<DocFixture>& doc_fixtures() {
  // Built on the first call. If building throws, the static stays uninitialized and the next call
  // tries again.
  static const std::vector<DocFixture> all = [] {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fixture_dir())) {
      if (e.path().extension() == ".json" && e.path().stem() != "update_functions") files.push_back(e.path());
    }
    // Sorting by path keeps fixture order the same on every filesystem.
    std::sort(files.begin(), files.end());
    std::vector<DocFixture> out;
    for (const auto& p : files) {
      json j = read_json(p);
      DocFixture f;
      f.name = p.stem().string();
      f.description = j.at("description");
      f.roots = j.at("roots");
      for (const auto& u : j.at("updates")) f.updates.push_back(b64(u));
      f.exact_state = j.at("exact_state");
      f.content = j.at("content");
      f.state_vector = b64(j.at("state_vector"));
      f.sv_map = j.at("sv_map");
      f.delete_set = j.at("delete_set");
      f.state = b64(j.at("state"));
      for (const auto& d : j.at("diffs")) f.diffs.push_back({b64(d.at("sv")), b64(d.at("update"))});
      out.push_back(std::move(f));
    }
    // An empty directory is an error, so tests that loop over fixtures cannot pass without
    // checking anything.
    if (out.empty()) throw std::runtime_error("no fixtures in " + fixture_dir().string());
    return out;
  }();
  return all;
}

const std::vector<FunctionFixture>& function_fixtures() {
  static const std::vector<FunctionFixture> all = [] {
    std::vector<FunctionFixture> out;
    for (const auto& j : read_json(fixture_dir() / "update_functions.json")) {
      // Braces follow member order: name, fn, inputs filled next, output.
      FunctionFixture f{j.at("name"), j.at("fn"), {}, b64(j.at("output"))};
      for (const auto& i : j.at("inputs")) f.inputs.push_back(b64(i));
      out.push_back(std::move(f));
    }
    return out;
  }();
  return all;
}

}  // namespace crdt_test
