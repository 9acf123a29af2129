#pragma once
// The whole public crdt library.
#include "crdt/any.hpp"
#include "crdt/awareness.hpp"
#include "crdt/doc.hpp"
#include "crdt/error.hpp"
#include "crdt/lib0.hpp"
#include "crdt/update.hpp"
// JSON conversions: crdt/json.hpp (kept apart: it brings in nlohmann/json).
