/*
 * Keeps two small values in private files beside the database, and installs a crash logger. Both
 * loaders follow the same path. state_dir picks the directory, read_private_file tightens
 * permissions and reads the file, and trim_unicode strips surrounding white space; a valid value
 * is then returned. Otherwise a fresh value is generated and stored through write_private_file's
 * temporary-file-and-rename sequence. resolve_jwt_secret must run before the configured secret is
 * used, because it may replace cfg.auth.jwt_secret.
 */
#include "tandemquill/lib/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <sodium.h>

#include "tandemquill/config.hpp"
#include "tandemquill/identity.hpp"
#include "tandemquill/log.hpp"
#include "tandemquill/server_error.hpp"
#include "tandemquill/types.hpp"

namespace tandemquill::lib {

namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tandemquill";

// Unicode white space as trimmed by the readers: the ASCII set plus the UTF-8 encodings
// of U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t leading_space(std::string_view s) {
  // The ASCII set is the space plus bytes 9 to 13.
  auto ascii = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); };
  // Returns the byte length of one white-space character at the start of s, or 0. Only one
  // character is consumed per call, so trim_unicode loops.
  if (s.empty()) return 0;
  auto c0 = static_cast<unsigned char>(s[0]);
  if (ascii(c0)) return 1;
  if (s.size() >= 2 && c0 == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3) {
    auto c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
    if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}

// Tries the last 1, 2 and 3 bytes, and accepts a length only when exactly those bytes form one
// white-space character. For "a b": the last byte gives 0, the last two give a 1-byte match rather
// than 2, and the last three start with 'a'. The result is therefore 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n : {1, 2, 3})
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (auto n = leading_space(s)) s.remove_prefix(n);
  while (auto n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// Checks only the length class of each lead byte and that the bytes after it are continuation
// bytes. "\xC3\xA9" passes; a lone "\xC3" at the end fails because i + n runs past the size.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The file's text, or nothing when it is missing, unreadable or not UTF-8. A file that
// others can read is tightened to 0600 first.
std::optional<std::string> read_private_file(const fs::path& path) {
  struct stat st {};
  // A failed stat, such as for a missing file, yields no value, so the caller generates a new one.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Any group or other permission bit triggers the tightening. The warning records the previous
  // mode in octal.
  if ((st.st_mode & 077) != 0) {
    if (::chmod(path.c_str(), 0600) == 0)
      log::warn(kTarget, fmt::format("{} was readable by other users; its mode is now 0600", path.string()),
                {{"previous_mode", fmt::format("{:o}", st.st_mode & 0777)}});
    else
      log::warn(kTarget, fmt::format("{} is readable by other users and its mode could not be changed ({})",
                                     path.string(), std::strerror(errno)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // A failed read leaves bad() set. An empty file is not an error: it yields an empty string,
  // which the JWT loader rejects as shorter than 32 bytes.
  if (in.bad()) return std::nullopt;
  auto text = ss.str();
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

bool test_mode() { return identity::test_mode_from_environment(); }

}  // namespace

fs::path state_dir(std::string_view db_path) {
  fs::path parent = fs::path(std::string(db_path)).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void write_private_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);  // the open reports it
  // The temporary name ends in the process id, so two processes writing the same file do not share
  // a temporary.
  auto tmp = path;
  tmp += fmt::format(".tmp{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category());
  };
  // The mode given to open is reduced by the umask, and it is ignored when a leftover temporary of
  // the same name already exists. The mode is therefore set again explicitly.
  if (::fchmod(fd, 0600) != 0) fail(errno);
  std::size_t off = 0;
  // Loops until every byte is written. write may write fewer bytes than asked, and it may be
  // interrupted with EINTR before writing anything.
  while (off < text.size()) {
    auto n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename, so after a crash the final name does not point at
  // a partly written file.
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw std::system_error(errno, std::generic_category());
  }
  // rename replaces the target in one step, so readers see either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category());
  }
  // The rename is durable once the directory entry is.
  int dir = ::open(state_dir(path.string()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the directory is best effort. A failure to open or sync it is ignored.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// An existing secret is kept only when at least 32 bytes remain after trimming. A shorter or
// unreadable file is replaced by a new secret made from 48 random bytes, and the raw bytes are
// wiped once they are encoded.
std::string load_or_create_jwt_secret(std::string_view db_path) {
  auto path = state_dir(db_path) / kSecretFileName;
  if (auto text = read_private_file(path)) {
    auto trimmed = trim_unicode(*text);
    if (trimmed.size() >= 32) {
      log::info(kTarget, fmt::format("Loaded persisted JWT secret from {}", path.string()));
      return std::string(trimmed);
    }
  }
  unsigned char bytes[48];
  randombytes_buf(bytes, sizeof bytes);
  auto secret = identity::base64url_encode(bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  try {
    write_private_file(path, secret);
    log::info(kTarget, fmt::format("Generated a new JWT secret and persisted it to {} (first run)", path.string()));
  } catch (const std::system_error& e) {
    log::warn(kTarget, fmt::format("Generated a JWT secret but could not persist it to {} ({}); it will change on "
                                   "restart and invalidate existing sessions. Set QUIL_AUTH_JWT_SECRET to a fixed "
                                   "value to avoid this.",
                                   path.string(), e.code().message()));
  }
  return secret;
}

// Any text that types::Uuid::parse accepts is returned trimmed but otherwise as stored. Anything
// else is replaced by a new v7 id.
std::string load_or_create_server_id(std::string_view db_path) {
  auto path = state_dir(db_path) / kServerIdFileName;
  if (auto text = read_private_file(path)) {
    auto trimmed = trim_unicode(*text);
    if (types::Uuid::parse(trimmed)) {
      log::info(kTarget, fmt::format("Loaded persisted server_id from {}", path.string()));
      return std::string(trimmed);
    }
  }
  auto id = types::Uuid::v7().to_string();
  try {
    write_private_file(path, id);
    log::info(kTarget, fmt::format("Generated a new server_id and persisted it to {} (first run)", path.string()));
  } catch (const std::system_error& e) {
    log::warn(kTarget, fmt::format("Generated a server_id but could not persist it to {} ({}); it will change on restart.",
                                   path.string(), e.code().message()));
  }
  return id;
}

void resolve_jwt_secret(config::Config& cfg) {
  auto& secret = cfg.auth.jwt_secret;
  // The placeholder, or a secret that is only white space, counts as unset.
  const bool unset = secret == config::default_jwt_secret() || trim_unicode(secret).empty();
  if (unset) {
    if (test_mode()) {
      log::warn(kTarget, "Using default JWT secret (test mode)");
    } else {
      secret = load_or_create_jwt_secret(cfg.server.db_path);
    }
  }
  // The length check runs on the final secret, in bytes, including a secret just loaded or
  // generated. A configured 20-byte secret therefore stops start-up, while test mode accepts any
  // length.
  if (secret.size() < 32 && !test_mode())
    throw ServerError::internal(fmt::format(
        "refusing to start: auth.jwt_secret is too short ({} bytes). Use at least 32 bytes of random data (e.g. "
        "`openssl rand -base64 48`).",
        secret.size()));
}

namespace {
// The handler that was in place before install_panic_hook ran. It is set once and called after
// logging.
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void log_and_terminate() {
  // Recovers a message from the active exception: std::exception gives what(), and std::string and
  // C string values are copied. Any other type keeps the placeholder, and so does a terminate call
  // made with no active exception.
  std::string payload = "<non-string panic payload>";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      payload = e.what();
    } catch (const std::string& s) {
      payload = s;
    } catch (const char* s) {
      payload = s ? s : payload;
    } catch (...) {
    }
  }
  // C++ exceptions carry no source position.
  log::error(kTarget, "panic in server task/thread", {{"location", "unknown:0"}, {"message", payload}});
  // The previous handler runs after the log line. abort follows in case that handler returns or
  // there was none.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}
}  // namespace

void install_panic_hook() {
  static std::once_flag once;
  // call_once stops a second install from saving log_and_terminate as its own previous handler,
  // which would make it call itself.
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(log_and_terminate); });
}

}  // namespace tandemquill::lib
