// The yjs-made fixtures in tests/crdt/fixtures (written by tests/node/make_fixtures.mjs).
#pragma once

#include <string>
#include <vector>

#include "crdt/yjs_reference.hpp"

namespace crdt_test {

struct DocFixture {
  std::string name;
  std::string description;
  json roots;                  // {root name: kind}
  std::vector<Bytes> updates;  // in delivery order
  bool exact_state = false;    // causal history: our full state must equal `state` byte for byte
  json content;
  Bytes state_vector;
  json sv_map;  // [[client, clock]...], clients ascending
  json delete_set;
  Bytes state;
  struct Diff {
    Bytes sv;
    Bytes update;
  };
  std::vector<Diff> diffs;  // yjs's encodeStateAsUpdate(doc, sv)
};

struct FunctionFixture {
  std::string name;
  std::string fn;  // "merge", "diff" (inputs: update, sv) or "sv_from_update"
  std::vector<Bytes> inputs;
  Bytes output;
};

const std::vector<DocFixture>& doc_fixtures();
const std::vector<FunctionFixture>& function_fixtures();

}  // namespace crdt_test
