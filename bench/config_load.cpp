// Start-up cost of the configuration: load and validate with no file (the defaults) and with
// a 200-line config.toml. The budget for either is 20 ms.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "tandemquill/config.hpp"
#include "tandemquill/config/load.hpp"
#include "tandemquill/config/validate.hpp"
#include "tandemquill/log.hpp"

namespace config = tandemquill::config;

namespace {

// TOML for every scalar and scalar list of a JSON object, tables for nested objects, until
// `budget` lines are written (padded with comments to exactly that many).
void emit_table(const nlohmann::json& obj, const std::string& path, std::string& out, int& lines, int budget) {
  std::vector<std::pair<std::string, const nlohmann::json*>> tables;
  if (!path.empty() && lines < budget) {
    out += "[" + path + "]\n";
    ++lines;
  }
  for (const auto& [k, v] : obj.items()) {
    if (lines >= budget) return;
    if (v.is_object()) {
      tables.emplace_back(k, &v);
    } else if (v.is_array()) {
      bool scalars = std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_primitive() && !e.is_null(); });
      if (!scalars) continue;
      out += k + " = " + v.dump() + "\n";
      ++lines;
    } else if (!v.is_null()) {
      out += k + " = " + v.dump() + "\n";
      ++lines;
    }
  }
  for (const auto& [k, v] : tables) {
    if (k == "extensions" && path.empty()) continue;
    emit_table(*v, path.empty() ? k : path + "." + k, out, lines, budget);
  }
}

std::string config_text(int budget) {
  std::string out;
  int lines = 0;
  emit_table(config::Config().to_json_value(), "", out, lines, budget);
  while (lines < budget) {
    out += "# padding\n";
    ++lines;
  }
  return out;
}

class Dir {
 public:
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tql-bench.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    std::ofstream(path / "config.toml") << config_text(200);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void load_and_validate(const std::filesystem::path& p) {
  auto loaded = config::load_config(p);
  config::validate(loaded.config);
  benchmark::DoNotOptimize(loaded);
}

void BM_LoadDefaults(benchmark::State& state) {
  Dir dir;
  for (auto _ : state) load_and_validate(dir.path / "missing.toml");
}
BENCHMARK(BM_LoadDefaults)->Unit(benchmark::kMillisecond);

void BM_Load200Lines(benchmark::State& state) {
  Dir dir;
  for (auto _ : state) load_and_validate(dir.path / "config.toml");
}
BENCHMARK(BM_Load200Lines)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The loader's own warnings (missing file) would flood the report.
  tandemquill::log::install_nothing();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
