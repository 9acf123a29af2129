/*
 * Tests how ExtensionManager dispatches its hooks. Hooks run the extensions in list order, the
 * first ServerError stops the run and reaches the caller, and any other exception becomes an
 * Internal error naming the extension and the hook. before_update hands each replacement on to the
 * next extension, and permission resolution passes the role along through one shared context. Each
 * test builds Probe extensions, gives ownership to the manager through Fixture while keeping raw
 * pointers, drives the manager's coroutine with run, then inspects the probes' counters and
 * recorded inputs.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tandemquill/extension.hpp"

namespace tandemquill::extension {
namespace {

// Runs one task on a private io_context until it finishes and returns its value; the future
// rethrows whatever the task threw, so tests catch ServerError straight from run.
template <class T>
T run(Task<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

// A test extension whose behaviour per call is set by the test.
struct Probe : Extension {
  // ok returns normally, fail throws ServerError::forbidden, and panic throws an exception that is
  // not a ServerError, so the manager's conversion to Internal can be observed.
  enum class Mode { ok, fail, panic };
  std::string label;
  Mode mode = Mode::ok;
  // Mutable because the hooks are const overrides yet must count calls and record what they were
  // given.
  mutable int calls = 0;
  // What before_update returns; left empty, the probe keeps whatever update it was handed.
  std::optional<std::vector<std::uint8_t>> replacement;
  mutable std::vector<std::uint8_t> seen_update;
  std::optional<Role> set_role;
  mutable std::optional<Role> seen_role;

  explicit Probe(std::string l, Mode m = Mode::ok) : label(std::move(l)), mode(m) {}
  std::string name() const override { return label; }

  // The call is counted before throwing, so a failing probe still shows exactly one call.
  void act() const {
    ++calls;
    if (mode == Mode::fail) throw ServerError::forbidden();
    if (mode == Mode::panic) throw std::runtime_error("boom");
  }
  Task<> on_connect(const ConnectContext&) const override {
    act();
    co_return;
  }
  Task<std::optional<std::vector<std::uint8_t>>> before_update(const UpdateContext& ctx) const override {
    // Recorded before act, so even a failing probe keeps the bytes it was given.
    seen_update.assign(ctx.update.begin(), ctx.update.end());
    EXPECT_EQ(ctx.data_len, ctx.update.size());
    act();
    co_return replacement;
  }
  Task<> on_permission_resolve(PermissionResolveContext& ctx) const override {
    seen_role = ctx.role;
    act();
    // Writes only when set_role is set, so a probe without it passes the incoming role on
    // unchanged.
    if (set_role) ctx.role = set_role;
    co_return;
  }
};

struct Fixture {
  // Non-owning pointers into the extensions the manager owns; they stay valid only while the
  // fixture lives.
  std::vector<Probe*> probes;
  ExtensionManager manager;
  explicit Fixture(std::vector<std::unique_ptr<Probe>> list) {
    std::vector<std::unique_ptr<Extension>> exts;
    for (auto& p : list) {
      probes.push_back(p.get());
      exts.push_back(std::move(p));
    }
    // The unique_ptrs were moved out of list above, so the manager is the sole owner from here on.
    manager = ExtensionManager(std::move(exts));
  }
};

// Builds owned copies of the given probes in argument order, which is the order the manager calls
// them.
template <class... P>
std::vector<std::unique_ptr<Probe>> make(P... p) {
  std::vector<std::unique_ptr<Probe>> v;
  (v.push_back(std::make_unique<Probe>(std::move(p))), ...);
  return v;
}

const ConnectContext kConnect{"d", "u", false};

TEST(ExtensionManager, EmptyListAndDefaultHooksSucceed) {
  ExtensionManager empty;
  run(empty.on_connect(kConnect));
  std::vector<std::uint8_t> update{1, 2, 3};
  // With no extensions there is no replacement, so the caller keeps its update.
  EXPECT_FALSE(run(empty.before_update({"d", "u", update, update.size()})));

  // An extension that implements nothing passes every hook and keeps the update.
  struct Bare : Extension {
    std::string name() const override { return "Bare"; }
  };
  std::vector<std::unique_ptr<Extension>> list;
  list.push_back(std::make_unique<Bare>());
  ExtensionManager bare(std::move(list));
  run(bare.on_connect(kConnect));
  run(bare.on_destroy());
  run(bare.on_server_ready(nullptr));
  EXPECT_FALSE(run(bare.before_update({"d", "u", update, update.size()})));
  PermissionResolveContext resolve{"d", "u", Role::Viewer};
  run(bare.on_permission_resolve(resolve));
  EXPECT_EQ(resolve.role, Role::Viewer);
  // A Bare extension inherits the default routes, which returns null.
  EXPECT_EQ(bare.extensions()[0]->routes(nullptr), nullptr);
}

TEST(ExtensionManager, FirstErrorStopsTheRunUnchanged) {
  Fixture f(make(Probe("A"), Probe("B", Probe::Mode::fail), Probe("C")));
  try {
    run(f.manager.on_connect(kConnect));
    FAIL() << "expected an error";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.kind(), ServerError::Kind::Forbidden);
  }
  // A ran, B threw, and C was never reached.
  EXPECT_EQ(f.probes[0]->calls, 1);
  EXPECT_EQ(f.probes[1]->calls, 1);
  EXPECT_EQ(f.probes[2]->calls, 0);
}

TEST(ExtensionManager, PanickingHookBecomesInternalErrorAndIsCalledAgainLater) {
  Fixture f(make(Probe("Noisy", Probe::Mode::panic), Probe("After")));
  for (int round = 1; round <= 2; ++round) {
    try {
      run(f.manager.on_connect(kConnect));
      FAIL() << "expected an error";
    } catch (const ServerError& e) {
      EXPECT_EQ(e.kind(), ServerError::Kind::Internal);
      EXPECT_EQ(e.display(), "internal error: extension 'Noisy' panicked in on_connect");
      EXPECT_EQ(to_error_response(e).status, 500);
    }
    // The count equals the round number, so a panicking extension stays in the list and is called
    // again; After is never reached in either round.
    EXPECT_EQ(f.probes[0]->calls, round);
    EXPECT_EQ(f.probes[1]->calls, 0);
  }
}

TEST(ExtensionManager, BeforeUpdateReplacementsChain) {
  const std::vector<std::uint8_t> original{1}, first{2, 2}, second{3, 3, 3};
  {
    Probe a("A"), b("B"), c("C");
    a.replacement = first;
    b.replacement = second;  // c keeps b's replacement
    Fixture f(make(a, b, c));
    auto result = run(f.manager.before_update({"d", "u", original, original.size()}));
    // Each extension sees what the previous one left: A sees the original, B sees A's bytes, C
    // sees B's.
    EXPECT_EQ(f.probes[0]->seen_update, original);
    EXPECT_EQ(f.probes[1]->seen_update, first);
    EXPECT_EQ(f.probes[2]->seen_update, second);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, second);
  }
  {
    Probe a("A"), b("B", Probe::Mode::fail);
    a.replacement = first;
    Fixture f(make(a, b));
    // A's replacement is lost when B fails: the whole call throws instead of yielding A's bytes.
    EXPECT_THROW(run(f.manager.before_update({"d", "u", original, original.size()})), ServerError);
  }
}

TEST(ExtensionManager, PermissionResolveRoleIsPassedAlongAndReadBack) {
  Probe a("A"), b("B");
  a.set_role = Role::Editor;
  Fixture f(make(a, b));
  PermissionResolveContext ctx{"d", "u", std::nullopt};
  run(f.manager.on_permission_resolve(ctx));
  // A saw the empty starting role and set Editor; B saw Editor, and the caller's context still
  // holds it afterwards.
  EXPECT_EQ(f.probes[0]->seen_role, std::nullopt);
  EXPECT_EQ(f.probes[1]->seen_role, Role::Editor);
  EXPECT_EQ(ctx.role, Role::Editor);
}

}  // namespace
}  // namespace tandemquill::extension
