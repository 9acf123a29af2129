/*
 * Issues and checks the server's signed session tokens, verifies device challenge signatures, and
 * hashes and verifies passwords. A token is a fixed HS256 header, a hand-serialised claims object
 * and an HMAC-SHA-256 computed through one keyed OpenSSL context per thread. Decoding checks the
 * signature before the claims are read, first by a quick scanner for the shape this code emits and
 * otherwise by a strict SAX reader that also words the errors. IdentityService joins the codec, an
 * Argon2 thread pool, a database-backed store, a sharded single-use challenge map and a
 * short-lived cache of per-user invalidation marks. validate_token runs the full check in order:
 * decode, jti revocation, the user's invalidation mark, then whether the account exists and is
 * revoked.
 */
#include "tandemquill/identity.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <argon2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "tandemquill/config.hpp"
#include "tandemquill/db/db.hpp"
#include "tandemquill/db/revoked_tokens.hpp"
#include "tandemquill/db/user_keys.hpp"
#include "tandemquill/db/users.hpp"
#include "tandemquill/metrics.hpp"
#include "tandemquill/revocation.hpp"
#include "tandemquill/types.hpp"
#include "tandemquill/utf8.hpp"

namespace tandemquill::identity {

namespace asio = boost::asio;

namespace {

// The function-local static makes sodium_init run exactly once per process, even when several
// threads arrive together; every libsodium caller goes through here first.
void ensure_sodium() {
  static const int init = sodium_init();
  (void)init;
}

void json_escape_into(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The header every token carries: {"typ":"JWT","alg":"HS256"}.
const std::string& header_segment() {
  // Built once; decode compares an incoming header segment with this exact text and parses the
  // header only when it differs.
  static const std::string h = base64url_encode(std::string_view(R"({"typ":"JWT","alg":"HS256"})"));
  return h;
}

// Ids start at 1 so that 0 in MacSlot::owner can mean "no codec keyed yet"; relaxed ordering is
// enough because only uniqueness matters.
std::uint64_t next_codec_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// ---- claims reader (SAX, so duplicates and types are checked as they stream by) ----

enum Field : int { kSub = 0, kUsername, kExp, kIat, kRole, kUid, kScope, kJti, kFieldCount, kUnknown = -1 };
// The enum value of each name is both its bit in the `seen` masks and its position when the claims
// arrive as a JSON array, so this order and the enum must stay in step.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"sub", "username", "exp", "iat",
                                                                   "role", "uid", "scope", "jti"};

// Linear scan over the eight names; anything else yields kUnknown, which both readers accept and
// skip.
int field_index(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i)
    if (kFieldNames[i] == key) return i;
  return kUnknown;
}

// Every reader error is a jwt error whose text starts with "JSON error: ".
[[noreturn]] void reader_fail(std::string text) { throw ServerError::jwt("JSON error: " + std::move(text)); }

// SAX handler for nlohmann::json::sax_parse. The top level may be an object (fields by key) or an
// array (fields by position in kFieldNames order). depth_ 0 is outside the top value, depth 1
// holds the fields, and anything deeper belongs to an unknown field and is skipped. Errors throw
// straight out of the callbacks, so parsing stops at the first one.
class ClaimsSax {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // Filled as fields stream by; `missing` is set only by finish().
  ClaimsRead result;

  bool null() { return value_null(); }
  // No known field takes a boolean, so this is an error for a known field and ignored for an
  // unknown one.
  bool boolean(bool v) { return scalar(std::string("boolean `") + (v ? "true" : "false") + "`"); }
  // Non-negative values are forwarded so that exp and iat are handled in one place; a negative exp
  // or iat fails with the u64 text.
  bool number_integer(number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
    if (skipping()) return true;
    if (depth_ == 0) return scalar("integer `" + std::to_string(v) + "`");
    int f = target();
    if (f == kExp || f == kIat) reader_fail("invalid value: integer `" + std::to_string(v) + "`, expected u64");
    return scalar("integer `" + std::to_string(v) + "`");
  }
  // has_exp is kept apart from `missing` so decode can report a missing exp before any other
  // missing field.
  bool number_unsigned(number_unsigned_t v) {
    if (skipping()) return true;
    if (depth_ == 0) return scalar("integer `" + std::to_string(v) + "`");
    int f = target();
    if (f == kExp || f == kIat) {
      mark(f);
      (f == kExp ? result.claims.exp : result.claims.iat) = v;
      if (f == kExp) result.has_exp = true;
      return true;
    }
    return scalar("integer `" + std::to_string(v) + "`");
  }
  // Floats are never accepted for a known field, so an exp written as 1.0 fails here instead of
  // being truncated.
  bool number_float(number_float_t v, const string_t&) { return scalar(fmt::format("floating point `{}`", v)); }
  // Known string fields take the parsed string by move; exp or iat given as a string fails;
  // strings of unknown fields fall to the default and are dropped.
  bool string(string_t& s) {
    if (skipping()) return true;
    if (depth_ == 0) return scalar("string \"" + s + "\"");
    int f = target();
    switch (f) {
      case kSub: mark(f); result.claims.sub = std::move(s); return true;
      case kUsername: mark(f); result.claims.username = std::move(s); return true;
      case kRole: mark(f); result.claims.role = std::move(s); return true;
      case kUid: mark(f); result.claims.uid = std::move(s); return true;
      case kScope: mark(f); result.claims.scope = std::move(s); return true;
      case kJti: mark(f); result.claims.jti = std::move(s); return true;
      case kExp:
      case kIat: reader_fail("invalid type: string \"" + s + "\", expected u64");
      default: return true;
    }
  }
  // JSON text input never produces binary values; the callback exists only to complete the SAX
  // interface.
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open(Container::Object, "map"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Container::Array, "sequence"); }
  // A top-level array must reach the four required positions (sub, username, exp, iat); for
  // example a three-element array fails with "invalid length 3". Arrays of four to eight elements
  // are accepted and the missing optional positions stay empty.
  bool end_array() {
    if (depth_ == 1 && top_ == Container::Array) {
      if (index_ < 4)
        reader_fail("invalid length " + std::to_string(index_) + ", expected struct Claims with 8 elements");
    }
    return close();
  }
  // Keys are tracked only at depth 1, since values under deeper keys are skipped anyway; a
  // repeated unknown key is never marked, so it is allowed.
  bool key(string_t& k) {
    if (depth_ == 1) key_ = field_index(k);
    return true;
  }
  // The library's message starts with a bracketed tag; everything up to and including the first "]
  // " is cut so only the description follows "JSON error: ".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    auto cut = what.find("] ");
    reader_fail(std::string(cut == std::string_view::npos ? what : what.substr(cut + 2)));
  }

  // Records only the first absent required field, checked in the order sub, username, exp, iat;
  // uid, scope and jti are optional and never reported.
  void finish() {
    for (int f : {kSub, kUsername, kExp, kIat}) {
      if (!(seen_ & (1u << f))) {
        result.missing = std::string(kFieldNames[f]);
        break;
      }
    }
  }

 private:
  enum class Container { None, Object, Array };

  // Depth 2 and below only occurs inside a container that open() already accepted for an unknown
  // field.
  bool skipping() const { return depth_ > 1; }
  // Which field the value at depth 1 belongs to; advances the array position.
  int target() {
    if (top_ == Container::Object) return key_;
    int i = index_++;
    if (i >= kFieldCount) reader_fail("invalid length " + std::to_string(i + 1) + ", expected struct Claims with 8 elements");
    return i;
  }
  // A second value for the same known key, such as two "sub" entries, fails on the bit test before
  // anything is stored.
  void mark(int f) {
    if (seen_ & (1u << f)) reader_fail("duplicate field `" + std::string(kFieldNames[f]) + "`");
    seen_ |= 1u << f;
  }
  [[noreturn]] void reader_fail_top() { reader_fail("invalid type: " + pending_kind_ + ", expected struct Claims"); }
  static std::string_view expected(int f) { return (f == kExp || f == kIat) ? "u64" : "a string"; }

  // Null is allowed for the optional uid, scope and jti and is marked as seen, so a later
  // duplicate still fails; null for an unknown field is skipped; null for a required field fails
  // with the expected type.
  bool value_null() {
    if (skipping()) return true;
    if (depth_ == 0) {
      pending_kind_ = "null";
      reader_fail_top();
    }
    int f = target();
    if (f == kUid || f == kScope || f == kJti) {
      mark(f);
      return true;
    }
    if (f == kUnknown) return true;
    reader_fail("invalid type: null, expected " + std::string(expected(f)));
  }
  // Shared error path for a scalar whose type fits no known field; at the top level the kind text
  // goes into the "expected struct Claims" message.
  bool scalar(std::string kind) {
    if (skipping()) return true;
    if (depth_ == 0) {
      pending_kind_ = std::move(kind);
      reader_fail_top();
    }
    int f = target();
    if (f == kUnknown) return true;
    reader_fail("invalid type: " + kind + ", expected " + std::string(expected(f)));
  }
  // At depth 0 the container becomes the claims value and its kind is remembered. At depth 1 a
  // nested container is an error for a known field and is otherwise skipped by depth; in array
  // form it still uses up a position through target().
  bool open(Container c, const char* kind) {
    if (depth_ == 0) {
      top_ = c;
    } else if (depth_ == 1) {
      int f = target();
      if (f != kUnknown) reader_fail(std::string("invalid type: ") + kind + ", expected " + std::string(expected(f)));
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // Parser position: current nesting, the top container kind, the current key (object form), the
  // next position (array form), the bit set of known fields seen, and the top-level kind text for
  // errors.
  int depth_ = 0;
  Container top_ = Container::None;
  int key_ = kUnknown;
  int index_ = 0;
  unsigned seen_ = 0;
  std::string pending_kind_;
};

// ---- HMAC-SHA-256 through one keyed context per thread ----

struct MacSlot {
  // Id of the TokenCodec whose key is loaded in `ctx`, or 0 when none is; the destructor frees the
  // context when the thread exits.
  std::uint64_t owner = 0;
  EVP_MAC_CTX* ctx = nullptr;
  ~MacSlot() { EVP_MAC_CTX_free(ctx); }
};

// Fetched once for the whole process and shared by every thread's context.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// ---- Ed25519 point decoding (curve membership only, as a decompression would) ----

bool ed25519_point_decompresses(const unsigned char pk[32]) {
  // Curve constants computed once: the field prime p = 2^255 - 19, d = -121665 times the inverse
  // of 121666 mod p, and e = (p - 1) / 2 as the exponent for Euler's criterion.
  struct Curve {
    BIGNUM *p, *d, *e;  // e = (p - 1) / 2
    Curve() {
      p = BN_new(), d = BN_new(), e = BN_new();
      BN_CTX* ctx = BN_CTX_new();
      BN_set_word(p, 1);
      BN_lshift(p, p, 255);
      BN_sub_word(p, 19);
      BIGNUM* num = BN_new();
      BIGNUM* den = BN_new();
      BN_set_word(num, 121665);
      BN_sub(num, p, num);  // -121665
      BN_set_word(den, 121666);
      BN_mod_inverse(den, den, p, ctx);
      BN_mod_mul(d, num, den, p, ctx);
      BN_copy(e, p);
      BN_sub_word(e, 1);
      BN_rshift1(e, e);
      BN_free(num);
      BN_free(den);
      BN_CTX_free(ctx);
    }
  };
  static const Curve curve;
  // The key is 32 little-endian bytes; reversing gives big-endian for BN_bin2bn, and clearing the
  // top bit removes the sign bit of x so only y remains.
  unsigned char be[32];
  for (int i = 0; i < 32; ++i) be[i] = pk[31 - i];
  be[0] &= 0x7F;
  BN_CTX* ctx = BN_CTX_new();
  BN_CTX_start(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* y2 = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  bool ok = false;
  // y is reduced mod p before use; if any BIGNUM step fails, ok stays false and the key is
  // refused.
  if (r && BN_bin2bn(be, 32, y) && BN_mod(y, y, curve.p, ctx) && BN_mod_sqr(y2, y, curve.p, ctx)) {
    BN_copy(u, y2);
    BN_set_word(r, 1);
    // The point lies on the curve when x^2 = (y^2 - 1) / (d*y^2 + 1) has a square root mod p; u
    // and v hold the numerator and denominator.
    BN_mod_sub(u, u, r, curve.p, ctx);  // y^2 - 1
    BN_mod_mul(v, curve.d, y2, curve.p, ctx);
    BN_mod_add(v, v, r, curve.p, ctx);  // d y^2 + 1
    // A denominator without an inverse leaves ok false.
    if (BN_mod_inverse(v, v, curve.p, ctx)) {
      BN_mod_mul(u, u, v, curve.p, ctx);  // x^2
      // x^2 = 0 has the root 0; any other value must be a quadratic residue, that is u^((p-1)/2)
      // mod p == 1.
      if (BN_is_zero(u)) {
        ok = true;
      } else {
        BN_mod_exp(r, u, curve.e, curve.p, ctx);  // Euler's criterion
        ok = BN_is_one(r);
      }
    }
  }
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ok;
}

// ---- PHC strings ----

bool phc_b64_char(char c) {
  // Characters allowed in PHC salts and parameter values: the base64 alphabet plus '.' and '-'.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '.' || c == '-';
}

// Only the algorithm id is kept; the other fields are checked for form and then dropped.
struct Phc {
  std::string id;
};

// Checks the PHC string grammar; throws the parser's text.
Phc parse_phc(std::string_view s) {
  // Every grammar failure becomes auth_failed with a "password hash string invalid: " prefix.
  auto fail = [](std::string_view what) { throw ServerError::auth_failed("password hash string invalid: " + std::string(what)); };
  if (s.empty() || s[0] != '$') fail("must begin with '$'");
  // Splits on '$' after the leading one. fields always has at least one entry (possibly empty), so
  // the id check below also covers an input of just "$".
  std::vector<std::string_view> fields;
  std::size_t pos = 1;
  while (true) {
    auto next = s.find('$', pos);
    fields.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  Phc out;
  std::size_t i = 0;
  auto id = fields[i++];
  if (id.empty() || id.size() > 32) fail("algorithm identifier invalid");
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) fail("algorithm identifier invalid");
  out.id = std::string(id);
  // Optional version field "v=" followed by one to ten digits.
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = fields[i++].substr(2);
    if (v.empty() || v.size() > 10) fail("version invalid");
    for (char c : v)
      if (c < '0' || c > '9') fail("version invalid");
  }
  // The parameter field is recognised by containing '='; it is a comma-separated list of
  // name=value pairs with a 1–32 character name, a 1–64 character value and no repeated name, as
  // in "m=19456,t=2,p=1".
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    auto params = fields[i++];
    std::vector<std::string_view> names;
    std::size_t p = 0;
    while (true) {
      auto comma = params.find(',', p);
      auto pair = params.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || eq == 0 || eq > 32 || eq + 1 == pair.size() || pair.size() - eq - 1 > 64)
        fail("parameter invalid");
      auto name = pair.substr(0, eq);
      for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) fail("parameter name invalid");
      for (char c : pair.substr(eq + 1))
        if (!phc_b64_char(c)) fail("parameter value invalid");
      if (std::find(names.begin(), names.end(), name) != names.end()) fail("duplicate parameter");
      names.push_back(name);
      if (comma == std::string_view::npos) break;
      p = comma + 1;
    }
  }
  if (i < fields.size()) {
    auto salt = fields[i++];
    // The salt is optional, but when present must be 4–64 characters.
    if (salt.size() < 4 || salt.size() > 64) fail("salt length invalid");
    for (char c : salt)
      if (!phc_b64_char(c)) fail("salt invalid");
  }
  if (i < fields.size()) {
    auto hash = fields[i++];
    // The hash is unpadded standard base64; a length with remainder 1 mod 4 cannot encode whole
    // bytes and is refused.
    if (hash.empty() || hash.size() % 4 == 1) fail("invalid Base64 encoding");
    for (char c : hash)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
        fail("invalid Base64 encoding");
  }
  // More than id, version, parameters, salt and hash is refused.
  if (i < fields.size()) fail("too many fields");
  return out;
}

}  // namespace

// ---- claims ----

bool Claims::is_media_scoped() const noexcept { return scope && scope->starts_with("media:"); }

// Fixed key order sub, username, exp, iat, role, uid, then scope and jti when set; uid is always
// written, as null when absent. With plain ASCII strings this is exactly the shape
// read_claims_fast accepts.
std::string claims_to_json(const Claims& c) {
  std::string out;
  out.reserve(160 + c.sub.size() + c.username.size() + c.role.size());
  out += "{\"sub\":";
  json_escape_into(out, c.sub);
  out += ",\"username\":";
  json_escape_into(out, c.username);
  out += ",\"exp\":";
  out += std::to_string(c.exp);
  out += ",\"iat\":";
  out += std::to_string(c.iat);
  out += ",\"role\":";
  json_escape_into(out, c.role);
  out += ",\"uid\":";
  if (c.uid)
    json_escape_into(out, *c.uid);
  else
    out += "null";
  if (c.scope) {
    out += ",\"scope\":";
    json_escape_into(out, *c.scope);
  }
  if (c.jti) {
    out += ",\"jti\":";
    json_escape_into(out, *c.jti);
  }
  out += '}';
  return out;
}

namespace {

// The shape every token we issue has: one flat object of plain ASCII strings without
// escapes, unsigned integers and nulls. Anything else (or any irregularity) returns
// nothing and goes to the full reader, which also words the errors.
std::optional<ClaimsRead> read_claims_fast(std::string_view j) {
  std::size_t i = 0;
  // Skips the four JSON whitespace characters.
  auto ws = [&] {
    while (i < j.size() && (j[i] == ' ' || j[i] == '\t' || j[i] == '\n' || j[i] == '\r')) ++i;
  };
  // Returns a view into the input and refuses escapes, control characters and non-ASCII bytes, so
  // the raw view already equals the decoded value; anything else goes to the full reader.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    if (i >= j.size() || j[i] != '"') return std::nullopt;
    std::size_t start = ++i;
    while (i < j.size()) {
      auto c = static_cast<unsigned char>(j[i]);
      if (c == '"') return j.substr(start, i++ - start);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
      ++i;
    }
    return std::nullopt;
  };
  ClaimsRead out;
  unsigned seen = 0;
  ws();
  if (i >= j.size() || j[i++] != '{') return std::nullopt;
  ws();
  // An empty object is left to the full reader so its missing-field handling applies.
  if (i < j.size() && j[i] == '}') return std::nullopt;
  while (true) {
    ws();
    auto key = plain_string();
    if (!key) return std::nullopt;
    ws();
    if (i >= j.size() || j[i++] != ':') return std::nullopt;
    ws();
    int f = field_index(*key);
    if (i >= j.size()) return std::nullopt;
    char c = j[i];
    // A repeated known key falls back so the SAX reader reports it as a duplicate.
    if (f >= 0 && (seen & (1u << f))) return std::nullopt;
    if (c == '"') {
      auto v = plain_string();
      if (!v) return std::nullopt;
      switch (f) {
        case kSub: out.claims.sub = *v; break;
        case kUsername: out.claims.username = *v; break;
        case kRole: out.claims.role = *v; break;
        case kUid: out.claims.uid = std::string(*v); break;
        case kScope: out.claims.scope = std::string(*v); break;
        case kJti: out.claims.jti = std::string(*v); break;
        case kUnknown: break;
        // exp or iat given as a string falls back and gets the full reader's type error.
        default: return std::nullopt;
      }
    } else if (c >= '0' && c <= '9') {
      // Numbers are taken only for exp and iat; numbers for any other key, unknown keys included,
      // fall back. A leading zero such as "01" also falls back, as JSON forbids it.
      if (f != kExp && f != kIat) return std::nullopt;
      if (c == '0' && i + 1 < j.size() && j[i + 1] >= '0' && j[i + 1] <= '9') return std::nullopt;
      std::uint64_t v = 0;
      std::size_t digits = 0;
      while (i < j.size() && j[i] >= '0' && j[i] <= '9') {
        // Nineteen digits are at most 9,999,999,999,999,999,999, below 2^64 (about 1.8e19), so the
        // accumulation cannot wrap; twenty or more digits go to the full reader for range
        // handling.
        if (++digits > 19) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(j[i++] - '0');
      }
      // Fractions and exponents fall back, so 1.5 or 1e3 never reach exp or iat here.
      if (i < j.size() && (j[i] == '.' || j[i] == 'e' || j[i] == 'E')) return std::nullopt;
      (f == kExp ? out.claims.exp : out.claims.iat) = v;
      if (f == kExp) out.has_exp = true;
    } else if (j.substr(i, 4) == "null") {
      if (f != kUid && f != kScope && f != kJti && f != kUnknown) return std::nullopt;
      i += 4;
    } else {
      return std::nullopt;
    }
    if (f >= 0) seen |= 1u << f;
    ws();
    if (i >= j.size()) return std::nullopt;
    if (j[i] == ',') {
      ++i;
      continue;
    }
    if (j[i++] != '}') return std::nullopt;
    break;
  }
  ws();
  // Anything after the closing brace falls back, so the full reader reports it.
  if (i != j.size()) return std::nullopt;
  // A missing required field falls back so the full reader can set `missing`.
  for (int f : {kSub, kUsername, kExp, kIat})
    if (!(seen & (1u << f))) return std::nullopt;
  return out;
}

}  // namespace

// The fast path covers tokens this code emits. Otherwise the strict SAX parse must consume the
// whole input, and finish() records any missing required field instead of throwing.
ClaimsRead read_claims(std::string_view json) {
  if (auto fast = read_claims_fast(json)) return std::move(*fast);
  ClaimsSax sax;
  nlohmann::json::sax_parse(json.begin(), json.end(), &sax, nlohmann::json::input_format_t::json, true);
  sax.finish();
  return std::move(sax.result);
}

// ---- base64url ----

std::string base64url_encode(const void* data, std::size_t size) {
  // libsodium's encoded length counts a terminating NUL, which is dropped after encoding; 32 input
  // bytes give 43 characters.
  ensure_sodium();
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Decodes unpadded URL-safe base64; '=' and every character outside the 64-letter alphabet are
// refused.
std::optional<std::string> base64url_decode(std::string_view text) {
  // Table-driven: tokens are decoded on every request, and the data is not secret.
  static const auto table = [] {
    std::array<std::int8_t, 256> t;
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  // A remainder of 1 mod 4 leaves six bits, too few for a byte, so no input of that length can be
  // valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // After the last character the leftover bits must be zero. For example two characters give 12
  // bits, one byte plus 4 spare bits, and those 4 must be 0, so each byte string has exactly one
  // accepted text.
  if (acc & ((1u << bits) - 1)) return std::nullopt;  // spare bits must be zero
  return out;
}

// ---- tokens ----

TokenCodec::TokenCodec(std::string key) : key_(std::move(key)), id_(next_codec_id()) {}
TokenCodec::~TokenCodec() = default;

// The thread's context is re-keyed only when a different codec last used it. Passing a null key to
// EVP_MAC_init restarts with the loaded key, and an empty key is passed as a pointer to a zero
// byte so it is not taken as "keep the old key". Any failure resets owner to 0, so the next call
// keys the context afresh.
void TokenCodec::mac(std::string_view message, unsigned char out[32]) const {
  thread_local MacSlot slot;
  static const unsigned char empty_key = 0;
  bool ok;
  if (slot.owner != id_) {
    if (!slot.ctx) slot.ctx = EVP_MAC_CTX_new(hmac_algorithm());
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    const auto* key = key_.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(key_.data());
    ok = slot.ctx && EVP_MAC_init(slot.ctx, key, key_.size(), params) == 1;
    slot.owner = ok ? id_ : 0;
  } else {
    ok = EVP_MAC_init(slot.ctx, nullptr, 0, nullptr) == 1;
  }
  std::size_t len = 0;
  ok = ok && EVP_MAC_update(slot.ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
       EVP_MAC_final(slot.ctx, out, &len, 32) == 1 && len == 32;
  if (!ok) {
    slot.owner = 0;
    throw ServerError::jwt("Crypto error: HMAC failed");
  }
}

// The MAC covers "header.payload" as text, and its 32 bytes become the 43-character third segment.
std::string TokenCodec::encode(const Claims& claims) const {
  std::string token = header_segment();
  token += '.';
  token += base64url_encode(claims_to_json(claims));
  unsigned char sig[32];
  mac(token, sig);
  token += '.';
  token += base64url_encode(sig, sizeof sig);
  return token;
}

// Steps run in a fixed order: exactly three dot-separated segments, the header, the signature, and
// only then the payload, so claims are read only from authenticated bytes.
Claims TokenCodec::decode(std::string_view token, std::uint64_t now, std::uint64_t leeway_secs) const {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    throw ServerError::jwt("InvalidToken");
  auto header = token.substr(0, d1);
  auto payload = token.substr(d1 + 1, d2 - d1 - 1);
  auto signature = token.substr(d2 + 1);

  // A header other than the canonical text is decoded and parsed; only `alg` is checked, and typ
  // and any other keys are ignored.
  if (header != header_segment()) {
    auto raw = base64url_decode(header);
    if (!raw) throw ServerError::jwt("Base64 error: invalid base64url");
    nlohmann::json h;
    try {
      h = nlohmann::json::parse(*raw);
    } catch (const nlohmann::json::exception& e) {
      std::string_view what = e.what();
      auto cut = what.find("] ");
      throw ServerError::jwt("JSON error: " + std::string(cut == std::string_view::npos ? what : what.substr(cut + 2)));
    }
    if (!h.is_object()) throw ServerError::jwt("JSON error: invalid type, expected struct Header");
    auto alg = h.find("alg");
    if (alg == h.end()) throw ServerError::jwt("JSON error: missing field `alg`");
    if (!alg->is_string() || alg->get_ref<const std::string&>() != "HS256") throw ServerError::jwt("InvalidAlgorithm");
  }

  auto sig = base64url_decode(signature);
  if (!sig) throw ServerError::jwt("Base64 error: invalid base64url");
  unsigned char expected[32];
  mac(token.substr(0, d2), expected);
  // CRYPTO_memcmp compares in time independent of where the bytes differ; a signature of the wrong
  // length fails before the comparison.
  if (sig->size() != sizeof expected || CRYPTO_memcmp(sig->data(), expected, sizeof expected) != 0)
    throw ServerError::jwt("InvalidSignature");

  auto body = base64url_decode(payload);
  if (!body) throw ServerError::jwt("Base64 error: invalid base64url");
  auto read = read_claims(*body);
  // exp is checked before the other required fields, so a token lacking both exp and sub reports
  // exp.
  if (!read.has_exp) throw ServerError::jwt("Missing required claim: exp");
  // Expired means exp < now - leeway: with now 1000 and leeway 60, exp 939 fails and 940 passes.
  // The now >= leeway guard keeps the unsigned subtraction from wrapping near zero.
  if (now >= leeway_secs && read.claims.exp < now - leeway_secs) throw ServerError::jwt("ExpiredSignature");
  // Other missing fields are reported only after the expiry check.
  if (read.missing) throw ServerError::jwt("JSON error: missing field `" + *read.missing + "`");
  return std::move(read.claims);
}

// ---- helpers ----

std::string hash_session_token(std::string_view token) {
  // Deterministic, so the same token always maps to the same stored value: "sha256:" followed by
  // 43 base64url characters of the digest.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return "sha256:" + base64url_encode(digest, sizeof digest);
}

// Twelve characters from a 32-character alphabet, each chosen by randombytes_uniform without
// modulo bias, with dashes before the fifth and ninth give the form XXXX-XXXX-XXXX, 14 characters.
std::string generate_invite_code() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  ensure_sodium();
  std::string code;
  code.reserve(14);
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) code.push_back('-');
    code.push_back(kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))]);
  }
  return code;
}

// camelCase keys in fixed order (ordered_json); absent optional values are written as null, not
// left out.
nlohmann::ordered_json device_session_summary(const DeviceSessionInfo& row) {
  nlohmann::ordered_json j;
  j["id"] = row.id;
  j["keyId"] = row.key_id;
  j["deviceName"] = row.device_name ? nlohmann::ordered_json(*row.device_name) : nlohmann::ordered_json(nullptr);
  j["issuedAt"] = row.issued_at;
  j["expiresAt"] = row.expires_at;
  j["lastUsedAt"] = row.last_used_at ? nlohmann::ordered_json(*row.last_used_at) : nlohmann::ordered_json(nullptr);
  return j;
}

// ---- public keys ----

KeyPair generate_key_pair() {
  // Returns the public key and the 32-byte seed, not the 64-byte secret key, both base64url; local
  // copies of seed and secret key are wiped before returning.
  ensure_sodium();
  unsigned char seed[crypto_sign_SEEDBYTES];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  KeyPair out{base64url_encode(pk, sizeof pk), base64url_encode(seed, sizeof seed)};
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  return out;
}

// Generates a full pair and keeps only the public half.
std::string generate_public_key_only() { return generate_key_pair().public_key; }

// Encoding and size problems are invalid_input; a key off the curve or a signature that fails to
// verify is auth_failed. The signed message is the decoded challenge bytes, not the challenge
// text.
void verify_challenge_signature(std::string_view challenge, std::string_view signature, std::string_view public_key) {
  auto message = base64url_decode(challenge);
  if (!message) throw ServerError::invalid_input("bad challenge encoding");
  auto sig = base64url_decode(signature);
  if (!sig) throw ServerError::invalid_input("bad signature encoding");
  auto pk = base64url_decode(public_key);
  if (!pk) throw ServerError::invalid_input("bad public key encoding");
  if (pk->size() != crypto_sign_PUBLICKEYBYTES) throw ServerError::invalid_input("public key must be 32 bytes");
  if (sig->size() != crypto_sign_BYTES) throw ServerError::invalid_input("signature must be 64 bytes");
  const auto* pkb = reinterpret_cast<const unsigned char*>(pk->data());
  // The curve check runs first and gives its own error text before libsodium sees the key.
  if (!ed25519_point_decompresses(pkb)) throw ServerError::auth_failed("invalid public key: Cannot decompress Edwards point");
  ensure_sodium();
  // libsodium's verification is the strict one: canonical S, small-order A and R refused.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(message->data()), message->size(), pkb) != 0)
    throw ServerError::auth_failed("invalid signature");
}

// ---- passwords ----

HashParams production_hash_params() { return {19456, 2, 1}; }
// Much lighter settings, chosen by test mode so that hashing in tests stays fast.
HashParams test_hash_params() { return {512, 1, 1}; }

bool test_mode_from_environment() {
  // Test mode needs the variable to be set and its value to be valid UTF-8.
  const char* v = std::getenv("TANDEMQUILL_TEST");
  return v && utf8::valid(v);
}

HashParams hash_params_from_environment() {
  return test_mode_from_environment() ? test_hash_params() : production_hash_params();
}

// Each call draws a fresh 16-byte salt and produces a 32-byte Argon2id hash in PHC form.
// argon2_encodedlen sizes the buffer with room for the NUL, and the resize trims the string to the
// text the library wrote.
std::string hash_password(std::string_view password, const HashParams& params) {
  ensure_sodium();
  unsigned char salt[16];
  randombytes_buf(salt, sizeof salt);
  std::size_t len = argon2_encodedlen(params.iterations, params.memory_kib, params.lanes, sizeof salt, 32, Argon2_id);
  std::string encoded(len, '\0');
  int rc = argon2id_hash_encoded(params.iterations, params.memory_kib, params.lanes, password.data(), password.size(),
                                 salt, sizeof salt, 32, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) throw ServerError::auth_failed(argon2_error_message(rc));
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

// A malformed PHC string fails in parse_phc with its own text. An unknown algorithm id and a wrong
// password both give "invalid credentials". The copy provides the NUL-terminated string
// argon2_verify needs.
void verify_password(std::string_view password, std::string_view phc) {
  auto parsed = parse_phc(phc);
  argon2_type type;
  if (parsed.id == "argon2id")
    type = Argon2_id;
  else if (parsed.id == "argon2i")
    type = Argon2_i;
  else if (parsed.id == "argon2d")
    type = Argon2_d;
  else
    throw ServerError::auth_failed("invalid credentials");
  std::string encoded(phc);  // NUL-terminated for the library
  if (argon2_verify(encoded.c_str(), password.data(), password.size(), type) != ARGON2_OK)
    throw ServerError::auth_failed("invalid credentials");
}

// ---- storage ----

namespace {

// Each method wraps one database call in db_.run; the lambdas capture the coroutine's parameters
// by reference, which stay alive in the coroutine frame for the whole co_await.
class DbIdentityStore : public IdentityStore {
 public:
  explicit DbIdentityStore(db::Db db) : db_(std::move(db)) {}

  asio::awaitable<std::optional<std::int64_t>> get_tokens_invalid_before(std::string user_id) override {
    auto job = [&](db::Conn& c) { return db::get_tokens_invalid_before(c, user_id); };
    co_return co_await db_.run(job);
  }
  asio::awaitable<void> set_tokens_invalid_before(std::string user_id, std::optional<std::int64_t> at) override {
    auto job = [&](db::Conn& c) { db::set_tokens_invalid_before(c, user_id, at); };
    co_await db_.run(job);
  }
  asio::awaitable<void> set_password_hash(std::string user_id, std::string phc) override {
    auto job = [&](db::Conn& c) { db::set_user_password_hash(c, user_id, phc); };
    co_await db_.run(job);
  }
  asio::awaitable<bool> is_token_revoked(std::string jti) override {
    auto job = [&](db::Conn& c) { return db::is_token_revoked(c, jti); };
    co_return co_await db_.run(job);
  }
  asio::awaitable<std::optional<bool>> is_user_revoked(std::string user_id) override {
    auto job = [&](db::Conn& c) { return db::is_user_revoked(c, user_id); };
    auto status = co_await db_.run(job);
    // A missing account is reported as nullopt, which validate_token turns into "user not found".
    if (status == db::UserRevocationStatus::Missing) co_return std::nullopt;
    co_return status == db::UserRevocationStatus::Revoked;
  }
  asio::awaitable<void> add_user_key(NewUserKey k) override {
    // Converts the optional strings to views into `k`, which outlives the awaited job.
    auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    auto job = [&](db::Conn& c) {
      db::add_user_key(c, k.id, k.user_id, k.public_key, opt(k.device_name), opt(k.x25519_key), opt(k.paired_by),
                       opt(k.paired_via));
    };
    co_await db_.run(job);
  }

 private:
  db::Db db_;
};

}  // namespace

std::shared_ptr<IdentityStore> make_db_identity_store(const db::Db& db) { return std::make_shared<DbIdentityStore>(db); }

// ---- failure counter ----

void count_auth_failure(std::string_view reason) noexcept {
  // The two most frequent reasons get counters looked up once; any other reason is looked up on
  // every call.
  static metrics::Counter& revoked = metrics::counter("quil_auth_failures_total", {{"reason", "revoked"}});
  static metrics::Counter& invalidated = metrics::counter("quil_auth_failures_total", {{"reason", "invalidated"}});
  if (reason == "revoked")
    revoked.increment();
  else if (reason == "invalidated")
    invalidated.increment();
  else
    metrics::increment_counter("quil_auth_failures_total", {{"reason", reason}});
}

// ---- clocks and maps ----

Clock Clock::system() {
  // Wall-clock seconds feed token and challenge times, and the steady clock feeds cache freshness,
  // so clock changes do not distort cache ages.
  return Clock{
      [] {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
      },
      [] { return std::chrono::steady_clock::now(); }};
}

ChallengeStore::Shard& ChallengeStore::shard(const std::string& key) {
  // Challenges spread over kShards maps, each with its own mutex, so unrelated challenges seldom
  // contend.
  return shards_[std::hash<std::string>{}(key) % kShards];
}

void ChallengeStore::insert(std::string challenge, Entry entry) {
  auto& s = shard(challenge);
  std::lock_guard lock(s.mutex);
  // Inserting a challenge string that already exists replaces its entry.
  s.map.insert_or_assign(std::move(challenge), std::move(entry));
}

// Removing on read makes each challenge single-use: of two concurrent takers of the same challenge
// only one gets the entry.
std::optional<ChallengeStore::Entry> ChallengeStore::take(const std::string& challenge) {
  auto& s = shard(challenge);
  std::lock_guard lock(s.mutex);
  auto it = s.map.find(challenge);
  if (it == s.map.end()) return std::nullopt;
  Entry e = std::move(it->second);
  s.map.erase(it);
  return e;
}

std::size_t ChallengeStore::sweep(std::int64_t now) {
  std::size_t removed = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mutex);
    // Entries whose expires_at is at or before `now` are removed; shards are locked one at a time,
    // so inserts can continue in the others.
    removed += std::erase_if(s.map, [now](const auto& kv) { return kv.second.expires_at <= now; });
  }
  return removed;
}

// Shards are summed one lock at a time, so the total is not one snapshot while other threads
// change the maps.
std::size_t ChallengeStore::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.map.size();
  }
  return n;
}

InvalidBeforeCache::Shard& InvalidBeforeCache::shard(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

// The outer optional is empty when there is no fresh entry (fresh while now < expires_at); the
// inner one is the cached mark, which may itself be "no mark".
std::optional<std::optional<std::int64_t>> InvalidBeforeCache::get(const std::string& user_id, TimePoint now) const {
  auto& s = shard(user_id);
  std::shared_lock lock(s.mutex);
  auto it = s.map.find(user_id);
  if (it == s.map.end() || !(now < it->second.expires_at)) return std::nullopt;
  return it->second.value;
}

void InvalidBeforeCache::put(const std::string& user_id, std::optional<std::int64_t> value, TimePoint now) {
  // Once the total reaches kPurgeThreshold, every put first clears expired entries from all
  // shards, so stale users do not accumulate.
  if (size() >= kPurgeThreshold) {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      std::erase_if(s.map, [now](const auto& kv) { return kv.second.expires_at <= now; });
    }
  }
  auto& s = shard(user_id);
  std::unique_lock lock(s.mutex);
  // Each entry stays fresh for kFreshFor from this put, overwriting any older entry for the same
  // user.
  s.map.insert_or_assign(user_id, Entry{value, now + kFreshFor});
}

// Dropping the entry makes the next read of this cache go to the store.
void InvalidBeforeCache::erase(const std::string& user_id) {
  auto& s = shard(user_id);
  std::unique_lock lock(s.mutex);
  s.map.erase(user_id);
}

std::size_t InvalidBeforeCache::size() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    n += s.map.size();
  }
  return n;
}

// Sets the stop flag and then runs the cancel callback; either may be absent.
void TaskHandle::abort() {
  if (stop_) stop_->store(true);
  if (cancel_) cancel_();
}

// ---- the service ----

std::size_t default_hash_concurrency() noexcept {
  // Half the CPUs, kept between 1 and 4: 16 CPUs give 4, 1 CPU gives 1 (0 raised to 1), and an
  // unknown count (0) also gives 1.
  const std::size_t cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus / 2, 1, 4);
}

namespace {
// Negative TTLs from configuration become 0.
std::uint64_t non_negative(std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); }
}  // namespace

// Hash settings come from the options or from the environment; a supplied hash pool is shared,
// otherwise a new pool gets at least one thread. The codec is keyed with the configured secret,
// and the placeholder secret is refused outside test mode.
IdentityService::IdentityService(config::AuthConfig auth, std::shared_ptr<IdentityStore> store, ServiceOptions options)
    : auth_(std::move(auth)),
      hash_params_(options.hash_params.value_or(hash_params_from_environment())),
      token_ttl_(non_negative(auth_.jwt_token_ttl_secs)),
      store_(std::move(store)),
      clock_(std::move(options.clock)),
      codec_(auth_.jwt_secret),
      challenges_(std::make_shared<ChallengeStore>()),
      invalid_before_(std::make_shared<InvalidBeforeCache>()),
      hash_pool_(options.hash_pool ? std::move(options.hash_pool)
                                   : std::make_shared<blocking::Pool>(std::max<std::size_t>(1, options.hash_concurrency))) {
  // Everyone knows the placeholder, so tokens signed with it would prove nothing.
  if (auth_.jwt_secret == config::default_jwt_secret() && !test_mode_from_environment())
    throw ServerError::internal("refusing to sign tokens with the built-in placeholder secret");
}

IdentityService::IdentityService(config::AuthConfig auth, const db::Db& db, ServiceOptions options)
    : IdentityService(std::move(auth), make_db_identity_store(db), std::move(options)) {}

// Argon2 runs on the hash pool so it does not block the I/O threads; capturing `password` by
// reference holds because the frame stays alive across the co_await.
asio::awaitable<std::string> IdentityService::hash_password(std::string password) {
  const HashParams params = hash_params_;
  auto job = [&password, params] { return identity::hash_password(password, params); };
  co_return co_await hash_pool_->run(job);
}

asio::awaitable<void> IdentityService::verify_password(std::string password, std::string phc) {
  auto job = [&password, &phc] { identity::verify_password(password, phc); };
  co_await hash_pool_->run(job);
}

Claims IdentityService::decode_token(std::string_view token) const {
  // Decodes with 60 seconds of expiry leeway; a negative clock reading is treated as 0.
  return codec_.decode(token, static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_.unix_now())), 60);
}

asio::awaitable<std::string> IdentityService::issue_token(std::string account_id, std::string sub,
                                                          std::string username, std::string role,
                                                          std::optional<std::uint64_t> lifetime_secs) {
  // iat is moved past the user's invalidation mark, because validation rejects iat <= mark. With
  // mark = now = 1000, iat becomes 1001 and exp 1001 plus the lifetime, so a token issued right
  // after an invalidation in the same second still works.
  std::int64_t now = clock_.unix_now();
  std::int64_t iat = now;
  try {
    auto mark = co_await store_->get_tokens_invalid_before(account_id);
    if (mark && *mark >= now) iat = *mark + 1;
  } catch (...) {
    // A failed read only loses the adjustment; the token is still issued.
  }
  Claims c;
  c.sub = std::move(sub);
  c.username = std::move(username);
  c.role = std::move(role);
  c.iat = static_cast<std::uint64_t>(iat);
  c.exp = c.iat + lifetime_secs.value_or(token_ttl_);
  c.jti = types::Uuid::v4().to_string();
  co_return codec_.encode(c);
}

asio::awaitable<std::string> IdentityService::issue_session_token(std::string account_id, std::string sub,
                                                                  std::string username, std::string role) {
  co_return co_await issue_token(std::move(account_id), std::move(sub), std::move(username), std::move(role));
}

// The lifetime is clamped to at least 1 and at most the session TTL: requested 0 gives 1; a
// million with a TTL of 3600 gives 3600. The caller's identity claims are copied and the scope is
// "media:" plus the reference; unlike issue_token, the invalidation mark is not consulted.
TokenWithLifetime IdentityService::issue_media_token(const Claims& caller, std::string_view reference,
                                                     std::int64_t requested_secs) const {
  std::uint64_t granted =
      requested_secs < 1 ? 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(requested_secs), token_ttl_);
  auto now = static_cast<std::uint64_t>(clock_.unix_now());
  Claims c;
  c.sub = caller.sub;
  c.username = caller.username;
  c.role = caller.role;
  c.uid = caller.uid;
  c.scope = "media:" + std::string(reference);
  c.jti = types::Uuid::v4().to_string();
  c.iat = now;
  c.exp = now + granted;
  return {codec_.encode(c), granted};
}

// A standalone five-minute token with a fixed sub, a fresh uid and the "pairing" scope;
// check_token_revocation skips the jti revocation lookup for this scope.
std::string IdentityService::issue_pairing_token() const {
  auto now = static_cast<std::uint64_t>(clock_.unix_now());
  Claims c;
  c.sub = "__pairing__";
  c.username = "pairing";
  c.uid = "pairing-" + types::Uuid::v4().to_string();
  c.scope = "pairing";
  c.jti = types::Uuid::v4().to_string();
  c.iat = now;
  c.exp = now + 300;
  return codec_.encode(c);
}

// The store is written first, and the local cache entry is dropped afterwards so that this service
// sees the new mark at once. The watcher is notified only if it is still alive.
asio::awaitable<void> IdentityService::invalidate_user_tokens(std::string account_id, std::optional<std::int64_t> at) {
  co_await store_->set_tokens_invalid_before(account_id, at);
  invalid_before_->erase(account_id);
  if (auto w = watcher_.lock()) w->tokens_invalidated(account_id, at);
}

asio::awaitable<void> IdentityService::set_user_password(std::string account_id, std::string password) {
  // The minimum is checked on the byte length of the string, before any hashing cost is paid.
  if (password.size() < auth_.min_password_length)
    throw ServerError::invalid_input(fmt::format("password must be at least {} characters", auth_.min_password_length));
  auto phc = co_await hash_password(std::move(password));
  co_await store_->set_password_hash(std::move(account_id), std::move(phc));
}

// Read-through cache. An absent mark is cached too, so users with no mark do not hit the store on
// every token check.
asio::awaitable<std::optional<std::int64_t>> IdentityService::tokens_invalid_before(std::string user_id) {
  if (auto hit = invalid_before_->get(user_id, clock_.mono())) co_return *hit;
  auto value = co_await store_->get_tokens_invalid_before(user_id);
  invalid_before_->put(user_id, value, clock_.mono());
  co_return value;
}

// 32 random bytes as a 43-character challenge, expiring challenge_ttl_secs from now by the wall
// clock and bound to the public key it was issued for.
Challenge IdentityService::create_challenge(std::string_view public_key) {
  ensure_sodium();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  Challenge c{base64url_encode(raw, sizeof raw),
              clock_.unix_now() + auth_.challenge_ttl_secs};
  challenges_->insert(c.challenge, ChallengeStore::Entry{std::string(public_key), c.expires_at});
  return c;
}

// The entry is taken before any check, so a wrong key or a late attempt also uses up the
// challenge. The key comparison checks length and then uses constant-time memcmp; expiry is
// inclusive.
bool IdentityService::consume_challenge(const std::string& challenge, std::string_view public_key) {
  auto entry = challenges_->take(challenge);
  if (!entry) return false;
  if (entry->public_key.size() != public_key.size()) return false;
  if (CRYPTO_memcmp(entry->public_key.data(), public_key.data(), public_key.size()) != 0) return false;
  return clock_.unix_now() <= entry->expires_at;
}

// The loop sweeps and then waits for an absolute deadline advanced by the period each round, so
// sweeps keep to the schedule regardless of how long each sweep takes. abort() sets the stop flag
// and posts the timer cancel to the executor; the wait error is swallowed by redirect_error, and
// the loop then sees the flag and ends. The coroutine holds the store, timer and flag through
// shared pointers, so they outlive the handle.
TaskHandle IdentityService::spawn_challenge_sweeper(asio::any_io_executor executor) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // A zero interval cannot drive a periodic timer; sweep once a second instead.
  auto period = std::chrono::seconds(std::max<std::uint64_t>(1, auth_.challenge_cleanup_interval_secs));
  asio::co_spawn(
      executor,
      [store = challenges_, clock = clock_, stop, timer, period]() -> asio::awaitable<void> {
        auto next = std::chrono::steady_clock::now();
        while (!stop->load()) {
          store->sweep(clock.unix_now());
          next += period;
          timer->expires_at(next);
          boost::system::error_code ec;
          co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      },
      asio::detached);
  return TaskHandle(stop, [executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
}

// Only the decoded length is checked here, with no curve check; each key gets a fresh v4 UUID as
// its id.
asio::awaitable<void> IdentityService::register_user_key(std::string account_id, std::string public_key,
                                                         std::optional<std::string> device_name,
                                                         std::optional<std::string> x25519_key,
                                                         std::optional<std::string> paired_by,
                                                         std::optional<std::string> paired_via) {
  auto raw = base64url_decode(public_key);
  if (!raw) throw ServerError::invalid_input("invalid public key encoding");
  if (raw->size() != 32) throw ServerError::invalid_input("public key must be 32 bytes");
  NewUserKey key{types::Uuid::v4().to_string(), std::move(account_id), std::move(public_key), std::move(device_name),
                 std::move(x25519_key), std::move(paired_by), std::move(paired_via)};
  co_await store_->add_user_key(std::move(key));
}

// ---- validation ----

asio::awaitable<Claims> check_token_revocation(IdentityService& identity, std::string token,
                                               revocation::RevocationCache& revoked) {
  // Decoding checks the signature and expiry first. Tokens with a jti, except pairing-scoped ones,
  // are checked against the local revocation cache and then the store, and a store hit is added to
  // the cache. Then the mark applies: with mark 1000, iat 1000 is rejected and iat 1001 passes.
  Claims claims = identity.decode_token(token);
  if (claims.jti && claims.scope != std::optional<std::string>("pairing")) {
    if (revoked.contains(*claims.jti)) {
      count_auth_failure("revoked");
      throw ServerError::auth_failed("token revoked");
    }
    if (co_await identity.store().is_token_revoked(*claims.jti)) {
      revoked.insert(*claims.jti);
      count_auth_failure("revoked");
      throw ServerError::auth_failed("token revoked");
    }
  }
  auto mark = co_await identity.tokens_invalid_before(claims.sub);
  if (mark && static_cast<std::int64_t>(claims.iat) <= *mark) {
    count_auth_failure("invalidated");
    throw ServerError::auth_failed("token invalidated");
  }
  co_return claims;
}

// Adds the account check to check_token_revocation: an unknown user and a revoked account fail
// with separate texts.
asio::awaitable<Claims> validate_token(IdentityService& identity, revocation::RevocationCache& revoked,
                                       std::string token) {
  Claims claims = co_await check_token_revocation(identity, std::move(token), revoked);
  auto state = co_await identity.store().is_user_revoked(claims.sub);
  if (!state) throw ServerError::auth_failed("user not found");
  if (*state) throw ServerError::auth_failed("account revoked");
  co_return claims;
}

}  // namespace tandemquill::identity
