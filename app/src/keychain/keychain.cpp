/*
 * Keeps network share passwords in one process-wide store: the desktop's Secret Service or,
 * failing that, the kernel's user keyring. A store must be registered or installed first. The
 * share functions then turn a share into its identity string, obtain a `KeychainEntry` for that
 * account, and let the entry forward to `g_store` under the fixed service name. `g_store_mutex` is
 * taken for each entry call and released in between, so a read followed by a write takes the lock
 * twice. Errors carry `no_entry`, which separates a missing password from a failing store and
 * decides whether a password is looked for under an older identity.
 */
#include "keychain/keychain.hpp"

#include <keyutils.h>
#include <libsecret/secret.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <plimbar/os_error.hpp>

#include "runtime/logging.hpp"

namespace plimbar::keychain {
namespace {

// The static is built once and lives as long as the process, so the returned pointer stays valid
// for libsecret. Lookups match on the schema name as well as the attributes, so changing either
// makes passwords stored earlier impossible to find. The null name ends the attribute list.
const SecretSchema* plimbar_schema() {
  static const SecretSchema schema = {"org.plimbar.Password",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes ownership of `error`: the message is copied out before the free, and the caller must not
// touch the pointer afterwards. Null gives "unknown error", which covers a call that fails without
// setting an error.
std::string take_error(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Takes over the caller's reference to the service proxy without adding one, and releases it in
// the destructor. The password calls are not given this proxy; they go through libsecret's
// password functions, which find the service themselves.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }
  std::string_view name() const override { return "secret-service"; }

  plimbar::expected<std::string, KeychainError> get(std::string_view service,
                                                    std::string_view account) override {
    // A `string_view` need not end in a NUL, which the C calls require, hence the copies. The
    // final `nullptr` in the call ends the variadic attribute list.
    std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(plimbar_schema(), nullptr, &error, "service",
                                                s.c_str(), "account", a.c_str(), nullptr);
    // The error has to be tested before the result, because a failed lookup returns null too. Only
    // null without an error means that no item matched.
    if (error != nullptr) return plimbar::unexpected(KeychainError{false, take_error(error)});
    if (secret == nullptr) {
      return plimbar::unexpected(KeychainError{true, "No matching entry found in secure storage"});
    }
    // The password is copied first, since the next call wipes and releases libsecret's buffer.
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  plimbar::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                             std::string_view secret) override {
    std::string s(service), a(account), p(secret);
    std::string label = fmt::format("Password for '{}' on '{}'", a, s);
    GError* error = nullptr;
    // An item with the same attributes in the collection is replaced, so saving again updates the
    // password instead of adding a second one.
    gboolean ok = secret_password_store_sync(plimbar_schema(), SECRET_COLLECTION_DEFAULT,
                                             label.c_str(), p.c_str(), nullptr, &error, "service",
                                             s.c_str(), "account", a.c_str(), nullptr);
    if (!ok || error != nullptr)
      return plimbar::unexpected(KeychainError{false, take_error(error)});
    return {};
  }

  plimbar::expected<void, KeychainError> remove(std::string_view service,
                                                std::string_view account) override {
    std::string s(service), a(account);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(plimbar_schema(), nullptr, &error, "service",
                                                  s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return plimbar::unexpected(KeychainError{false, take_error(error)});
    // False without an error means nothing matched, which is reported as `no_entry` just as in
    // `get`.
    if (!removed) {
      return plimbar::unexpected(KeychainError{true, "No matching entry found in secure storage"});
    }
    return {};
  }

 private:
  SecretService* service_;
};

// Keys of type "user" in the user keyring, described as "<service>:<account>".
class KeyutilsStore final : public CredentialStore {
 public:
  std::string_view name() const override { return "linux-keyutils"; }

  plimbar::expected<std::string, KeychainError> get(std::string_view service,
                                                    std::string_view account) override {
    auto id = find(service, account);
    if (!id) return plimbar::unexpected(id.error());
    void* data = nullptr;
    // The call allocates the buffer with malloc and returns the payload's length, so the string is
    // built from that length and the buffer must be freed here.
    long n = keyctl_read_alloc(*id, &data);
    if (n < 0) return plimbar::unexpected(errno_error());
    std::string out(static_cast<const char*>(data), static_cast<size_t>(n));
    std::memset(data, 0, static_cast<size_t>(n));
    std::free(data);
    return out;
  }

  plimbar::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                             std::string_view secret) override {
    std::string desc = description(service, account);
    // Adding a key with the description of an existing one in the same keyring replaces it.
    key_serial_t id =
        add_key("user", desc.c_str(), secret.data(), secret.size(), KEY_SPEC_USER_KEYRING);
    if (id < 0) return plimbar::unexpected(errno_error());
    return {};
  }

  plimbar::expected<void, KeychainError> remove(std::string_view service,
                                                std::string_view account) override {
    auto id = find(service, account);
    if (!id) return plimbar::unexpected(id.error());
    // Unlinking is tried only when invalidating fails, and an error is returned only when both do;
    // `errno` is then the one left by the unlink.
    if (keyctl_invalidate(*id) < 0 && keyctl_unlink(*id, KEY_SPEC_USER_KEYRING) < 0) {
      return plimbar::unexpected(errno_error());
    }
    return {};
  }

 private:
  static std::string description(std::string_view service, std::string_view account) {
    return fmt::format("{}:{}", service, account);
  }
  // Must be called directly after the failing call, and saves `errno` before anything else can
  // change it. Expired and revoked keys can no longer be read, so they count as `no_entry` like a
  // key that was never there.
  static KeychainError errno_error() {
    int err = errno;
    return KeychainError{err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED,
                         plimbar::os_error_with_code(err)};
  }
  plimbar::expected<key_serial_t, KeychainError> find(std::string_view service,
                                                      std::string_view account) {
    std::string desc = description(service, account);
    long id = keyctl_search(KEY_SPEC_USER_KEYRING, "user", desc.c_str(), 0);
    if (id < 0) return plimbar::unexpected(errno_error());
    return static_cast<key_serial_t>(id);
  }
};

// The mutex is not recursive: code holding it must not call `keychain_entry` or a `KeychainEntry`
// method, or it deadlocks.
std::mutex g_store_mutex;  // guards the store and every call into it
std::unique_ptr<CredentialStore> g_store;

}  // namespace

plimbar::expected<std::unique_ptr<CredentialStore>, std::string> open_secret_service_store() {
  GError* error = nullptr;
  // Asking for an open session makes an unreachable service fail here, while
  // `register_credential_store` can still fall back, rather than at the first password access.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr || error != nullptr) {
    if (service != nullptr) g_object_unref(service);
    return plimbar::unexpected(take_error(error));
  }
  return std::unique_ptr<CredentialStore>(new SecretServiceStore(service));
}

std::unique_ptr<CredentialStore> make_keyutils_store() {
  return std::make_unique<KeyutilsStore>();
}

std::string register_credential_store() {
  // Held while the service is being opened too, so concurrent first calls wait and then find the
  // store already registered.
  std::lock_guard lock(g_store_mutex);
  if (g_store) return std::string(g_store->name());
  auto secret = open_secret_service_store();
  if (secret) {
    g_store = std::move(*secret);
  } else {
    runtime::log_warn(
        "plimbar::keychain",
        fmt::format("keychain: Secret Service unavailable ({}); trying kernel keyutils",
                    secret.error()));
    // The fallback lasts: with `g_store` set, later calls return early and do not try the Secret
    // Service again.
    g_store = make_keyutils_store();
  }
  std::string name(g_store->name());
  runtime::log_info("plimbar::keychain", "keychain: credential store registered",
                    {{"store", name}});
  return name;
}

std::unique_ptr<CredentialStore> install_credential_store(std::unique_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_mutex);
  // After the swap `store` holds the previous store, which passes to the caller and is not
  // destroyed here. Existing entries hold only an account, so their next call reaches the new
  // store.
  std::swap(g_store, store);
  return store;
}

plimbar::expected<KeychainEntry, KeychainError> keychain_entry(std::string_view account) {
  std::lock_guard lock(g_store_mutex);
  // This is the only check for a store; the entry's methods dereference `g_store` directly and
  // rely on one staying registered.
  if (!g_store) return plimbar::unexpected(KeychainError{false, "no credential store registered"});
  KeychainEntry e;
  e.account_ = std::string(account);
  return e;
}

plimbar::expected<std::string, KeychainError> KeychainEntry::get_password() const {
  std::lock_guard lock(g_store_mutex);
  return g_store->get(kKeychainService, account_);
}

plimbar::expected<void, KeychainError> KeychainEntry::set_password(std::string_view secret) const {
  std::lock_guard lock(g_store_mutex);
  return g_store->set(kKeychainService, account_, secret);
}

plimbar::expected<void, KeychainError> KeychainEntry::delete_credential() const {
  std::lock_guard lock(g_store_mutex);
  return g_store->remove(kKeychainService, account_);
}

std::optional<std::string> load_secret(const config::NetworkShare& share,
                                       std::span<const config::NetworkShare> saved) {
  std::string account = share.identity();
  auto read = [&account]() -> plimbar::expected<std::string, KeychainError> {
    auto entry = keychain_entry(account);
    if (!entry) return plimbar::unexpected(entry.error());
    return entry->get_password();
  };
  auto password = read();
  // A move is tried only when the store answered that there is no entry; a failing store proves
  // nothing about where the password is. The second read happens only after a successful move,
  // otherwise the first error is kept for the log below.
  if (!password && password.error().no_entry && !saved.empty() &&
      move_unescaped_secret(share, saved))
    password = read();
  if (password) {
    runtime::log_info("plimbar::config", fmt::format("keychain: loaded secret for {}", account));
    return std::move(*password);
  }
  if (password.error().no_entry) {
    runtime::log_warn("plimbar::config", fmt::format("keychain: no entry found for {}", account));
  } else {
    runtime::log_warn("plimbar::config", fmt::format("keychain: failed to load secret for {}: {}",
                                                     account, password.error().text));
  }
  return std::nullopt;
}

bool move_unescaped_secret(const config::NetworkShare& share,
                           std::span<const config::NetworkShare> saved) {
  const std::string account = share.identity();
  const std::string old_account = share.unescaped_identity();
  // Equal identities mean nothing was escaped, so there is no older place to look.
  if (old_account == account) return false;
  bool listed = false;
  // Entries with this share's own identity only confirm that it is saved. Any other entry that
  // uses the old identity now, or whose unescaped form equals it, makes the owner of the old
  // password uncertain and ends the move before the store is touched.
  for (const auto& s : saved) {
    const std::string id = s.identity();
    if (id == account) {
      listed = true;
    } else if (id == old_account || s.unescaped_identity() == old_account) {
      runtime::log_warn(
          "plimbar::config",
          fmt::format("keychain: the secret under {} may be another share's; not moved "
                      "to {}",
                      old_account, account));
      return false;
    }
  }
  // An unsaved share has no proven claim to the old password.
  if (!listed) return false;
  auto old_entry = keychain_entry(old_account);
  auto new_entry = keychain_entry(account);
  if (!old_entry || !new_entry) return false;
  auto secret = old_entry->get_password();
  if (!secret) return false;
  // A password already stored under the new identity was entered for it and wins; the old
  // one is then only a stale copy.
  if (auto current = new_entry->get_password(); !current && current.error().no_entry) {
    // The copy must succeed before the old entry is deleted, so a failed write leaves the password
    // where it was.
    if (auto stored = new_entry->set_password(*secret); !stored) {
      runtime::log_warn("plimbar::config",
                        fmt::format("keychain: failed to move secret from {} to {}: {}",
                                    old_account, account, stored.error().text));
      return false;
    }
  } else if (!current) {
    return false;
  }
  (void)old_entry->delete_credential();
  runtime::log_info("plimbar::config",
                    fmt::format("keychain: moved secret from {} to {}", old_account, account));
  return true;
}

// Each share is checked against the whole list, which is what reveals two shares with the same
// unescaped identity. Once the old entry is gone, another run finds nothing to move.
void move_unescaped_secrets(std::span<const config::NetworkShare> saved) {
  for (const auto& share : saved)
    if (share.identity() != share.unescaped_identity()) (void)move_unescaped_secret(share, saved);
}

void save_secret(const config::NetworkShare& share, std::string_view password) {
  std::string account = share.identity();
  auto entry = keychain_entry(account);
  // A missing store is converted to the result type of `set_password`, so both failures reach the
  // one log call below.
  auto stored = entry ? entry->set_password(password)
                      : plimbar::expected<void, KeychainError>(plimbar::unexpected(entry.error()));
  if (!stored) {
    runtime::log_warn("plimbar::config", fmt::format("keychain: failed to save secret for {}: {}",
                                                     account, stored.error().text));
  }
}

void forget_secret(const config::NetworkShare& share) {
  if (auto entry = keychain_entry(share.identity())) (void)entry->delete_credential();
}

std::string share_account_key(std::string_view scheme,
                              const std::optional<std::vector<ConnectionField>>& fields,
                              const std::vector<std::string>& values) {
  if (!fields) return "";
  auto value = [&](std::string_view key) -> std::string {
    // Fields and values are paired by index, and the shorter list sets the limit, so a field
    // without a value reads as empty, like an unknown key.
    size_t n = std::min(fields->size(), values.size());
    for (size_t i = 0; i < n; ++i) {
      if ((*fields)[i].key == key) return values[i];
    }
    return "";
  };
  std::string host = value("host");
  if (host.empty()) return "";
  std::string user = value("user");
  std::string port = value("port");
  std::string share = value("share");
  std::string port_default;
  for (const auto& f : *fields) {
    if (f.key == "port") {
      port_default = f.default_value;
      break;
    }
  }
  std::string out = fmt::format("{}://", scheme);
  if (!user.empty()) out += user + "@";
  out += host;
  // A blank port and an explicitly typed default give the same key, so both find the same
  // password.
  if (!port.empty() && port != port_default) out += ":" + port;
  if (!share.empty()) out += "/" + share;
  return out;
}

}  // namespace plimbar::keychain
