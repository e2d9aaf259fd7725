/*
 * Keeps password-protected vaults of named byte records in memory and writes each to disk as one
 * encrypted file. "initialize" derives a key from the password and the stored salt, decrypts the
 * file into a SecretSnapshot and enters it in snapshots_ under its path; it has to come first,
 * since the other operations look the snapshot up there. Changes stay in memory until "save"
 * encrypts the entire snapshot anew and replaces the file. mutex_ guards the table of snapshots,
 * and each snapshot's own mutex guards its clients.
 */
#include "quarn/framework/plugins/secret_store_plugin.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <array>
#include <fstream>

#include "quarn/framework/app.h"

namespace framework {

namespace {

using nlohmann::json;

// These five bytes open the file and are also authenticated by the cipher as additional data, so
// load() and save() must pass the same ones.
constexpr std::string_view kMagic = "QVLT\x01";

// Bytes that are wiped before their memory is given back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  // Runs also for the buffer a growing vector leaves behind, so push_back() in bytes_arg() wipes
  // each outgrown copy. A plain memset() before a free could be optimised away; sodium_memzero()
  // is not.
  void deallocate(T* p, std::size_t n) {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};
using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// A key in guarded memory: locked in RAM and inaccessible except inside use().
class GuardedKey {
 public:
  GuardedKey() : p_(static_cast<unsigned char*>(sodium_malloc(crypto_aead_xchacha20poly1305_ietf_KEYBYTES))) {
    if (p_ != nullptr) sodium_mprotect_noaccess(p_);
  }
  ~GuardedKey() {
    if (p_ != nullptr) sodium_free(p_);
  }
  GuardedKey(const GuardedKey&) = delete;
  GuardedKey& operator=(const GuardedKey&) = delete;
  bool valid() const { return p_ != nullptr; }
  template <class F>
  auto use(F&& f) {
    // Needs valid(). The result is computed first, then Relock closes the memory again, also when
    // `f` throws. A nested use() of the same key would close it under the outer one, so nesting is
    // for two different keys, as in the comparison in "initialize".
    sodium_mprotect_readwrite(p_);
    struct Relock {
      unsigned char* p;
      ~Relock() { sodium_mprotect_noaccess(p); }
    } relock{p_};
    return f(p_);
  }

 private:
  unsigned char* p_;
};

base::Result<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::fail(fmt::format("cannot read {}", p.string()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes "<path>.tmp", flushes it and renames it over the target, so a failed write leaves the old
// file in place. Mode 0600 limits a newly created file to its owner. A folder that cannot be
// created shows up as a failed open().
base::Status write_private_file(const std::filesystem::path& p, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  const auto tmp = p.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(fmt::format("cannot write {}", p.string()));
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return base::fail(fmt::format("cannot write {}", p.string()));
    }
    off += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  std::filesystem::rename(tmp, p, ec);
  if (ec) return base::fail(fmt::format("cannot write {}: {}", p.string(), ec.message()));
  return {};
}

std::string b64(const unsigned char* p, std::size_t n) {
  // The encoded length counts the closing NUL, which is dropped afterwards: 3 bytes need room for
  // 5 and give 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<SecretBytes> unb64(std::string_view s) {
  // An empty record's text is empty; the decoder must not be handed an empty buffer's null pointer.
  if (s.empty()) return SecretBytes();
  SecretBytes out(s.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// A name comes as a string or as an array of byte numbers; "ab" and [97, 98] name the same entry.
// Other types give nullopt, which handle() reports as a missing key.
std::optional<std::string> name_arg(const json& body, std::string_view key) {
  if (!body.is_object() || !body.contains(key)) return std::nullopt;
  const auto& v = body[std::string(key)];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string s;
    for (const auto& b : v) {
      if (!b.is_number_integer()) return std::nullopt;
      s.push_back(static_cast<char>(b.get<int>()));
    }
    return s;
  }
  return std::nullopt;
}

// One bad element refuses the whole array: [1, 256] gives nullopt, not a shortened value. An empty
// array is a valid, empty value.
std::optional<SecretBytes> bytes_arg(const json& body, std::string_view key) {
  if (!body.is_object() || !body.contains(key) || !body[std::string(key)].is_array()) return std::nullopt;
  SecretBytes out;
  for (const auto& b : body[std::string(key)]) {
    if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255) return std::nullopt;
    out.push_back(static_cast<unsigned char>(b.get<int>()));
  }
  return out;
}

json bytes_json(const SecretBytes& b) {
  json out = json::array();
  for (const unsigned char c : b) out.push_back(c);
  return out;
}

}  // namespace

class SecretSnapshot {
 public:
  // Records in `store` can be read back; those in `vaults` (by vault name, then record path) can
  // only be written and removed, as no operation returns them.
  struct Client {
    std::map<std::string, SecretBytes> store;
    std::map<std::string, std::map<std::string, SecretBytes>> vaults;
  };

  // Callers hold it around `clients` once the snapshot is in snapshots_; load() and save() do not
  // take it themselves.
  std::mutex mutex;
  GuardedKey key;
  bool open = false;
  std::map<std::string, Client> clients;

  // The file is magic, nonce, then ciphertext with its tag. A missing file is no error: the
  // snapshot stays empty, and the password given now becomes the vault's when "save" first writes
  // the file.
  base::Status load(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    auto raw = read_file(path);
    if (!raw) return std::unexpected(raw.error());
    // A 5-byte magic and a 24-byte nonce make 29 bytes of header; with the 16-byte tag the
    // shortest file that passes is 45 bytes. The check also keeps `cipher_len` from wrapping below
    // zero.
    const std::size_t header = kMagic.size() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    if (raw->size() < header + crypto_aead_xchacha20poly1305_ietf_ABYTES || !raw->starts_with(kMagic))
      return base::fail("the vault file is not a vault");
    const auto* nonce = reinterpret_cast<const unsigned char*>(raw->data() + kMagic.size());
    const auto* cipher = reinterpret_cast<const unsigned char*>(raw->data() + header);
    const std::size_t cipher_len = raw->size() - header;
    SecretBytes plain(cipher_len);
    unsigned long long plain_len = 0;
    // Decryption succeeds only if the tag matches, so a wrong key and an altered file cannot be
    // told apart here.
    const int rc = key.use([&](const unsigned char* k) {
      return crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &plain_len, nullptr, cipher, cipher_len,
          reinterpret_cast<const unsigned char*>(kMagic.data()), kMagic.size(), nonce, k);
    });
    if (rc != 0) return base::fail("invalid vault password or damaged vault file");
    const json doc = json::parse(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plain_len), nullptr, false);
    if (!doc.is_object()) return base::fail("damaged vault file");
    // Each member is looked up in place: `value()` answers a copy, and a loop over the items of
    // that copy would read it after its end.
    const auto member = [](const json& j, const char* key) -> const json* {
      const auto it = j.find(key);
      return it == j.end() ? nullptr : &*it;
    };
    // Filled apart from `clients`, so damage found halfway leaves the snapshot as it was.
    std::map<std::string, Client> loaded;
    const json* all = member(doc, "clients");
    if (all != nullptr && !all->is_object()) return base::fail("damaged vault file");
    // A named constant of the same type lets the conditional below yield a reference; a temporary
    // there would force a copy of the whole tree.
    static const json kNone = json::object();
    for (const auto& [name, c] : (all != nullptr ? *all : kNone).items()) {
      if (!c.is_object()) return base::fail("damaged vault file");
      Client client;
      if (const json* store = member(c, "store"); store != nullptr) {
        if (!store->is_object()) return base::fail("damaged vault file");
        for (const auto& [k, v] : store->items()) {
          if (!v.is_string()) return base::fail("damaged vault file");
          if (auto b = unb64(v.get_ref<const std::string&>())) client.store[k] = std::move(*b);
        }
      }
      if (const json* vaults = member(c, "vaults"); vaults != nullptr) {
        if (!vaults->is_object()) return base::fail("damaged vault file");
        for (const auto& [vn, vault] : vaults->items()) {
          if (!vault.is_object()) return base::fail("damaged vault file");
          for (const auto& [rk, rv] : vault.items()) {
            if (!rv.is_string()) return base::fail("damaged vault file");
            if (auto b = unb64(rv.get_ref<const std::string&>())) client.vaults[vn][rk] = std::move(*b);
          }
        }
      }
      loaded[name] = std::move(client);
    }
    for (auto& [name, client] : loaded) clients[name] = std::move(client);
    return {};
  }

  base::Status save(const std::filesystem::path& path) {
    json doc = {{"clients", json::object()}};
    for (const auto& [name, c] : clients) {
      // A vault without records is not written, because the inner loop is what creates its object.
      // After loading it is absent, which save_secret and remove_secret treat like an empty one.
      json cj = {{"store", json::object()}, {"vaults", json::object()}};
      for (const auto& [k, v] : c.store) cj["store"][k] = b64(v.data(), v.size());
      for (const auto& [vn, vault] : c.vaults)
        for (const auto& [rk, rv] : vault) cj["vaults"][vn][rk] = b64(rv.data(), rv.size());
      doc["clients"][name] = std::move(cj);
    }
    std::string plain = doc.dump();
    std::string out(kMagic);
    unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    // Every save draws a new nonce: using one twice with the same key would break the cipher's
    // protection.
    randombytes_buf(nonce, sizeof nonce);
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    std::string cipher(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long cipher_len = 0;
    key.use([&](const unsigned char* k) {
      return crypto_aead_xchacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(cipher.data()), &cipher_len,
          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
          reinterpret_cast<const unsigned char*>(kMagic.data()), kMagic.size(), nullptr, nonce, k);
    });
    sodium_memzero(plain.data(), plain.size());
    cipher.resize(cipher_len);
    out += cipher;
    return write_private_file(path, out);
  }
};

// The salt is created once and kept as a line of hex; one file serves all of the plugin's
// snapshots. Another salt would turn the same password into another key, so a damaged file is
// reported and not replaced.
base::Result<std::string> load_or_create_salt(const std::filesystem::path& salt_path) {
  std::error_code ec;
  if (std::filesystem::exists(salt_path, ec)) {
    auto text = read_file(salt_path);
    if (!text) return text;
    std::string salt(crypto_pwhash_SALTBYTES, '\0');
    std::size_t len = 0;
    // Blanks and line breaks are skipped, which admits the newline written below; the rest must
    // decode to exactly 16 bytes.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(salt.data()), salt.size(), text->data(), text->size(),
                       " \n\r\t", &len, nullptr) != 0 || len != crypto_pwhash_SALTBYTES)
      return base::fail(fmt::format("the salt file {} is damaged", salt_path.string()));
    return salt;
  }
  std::string salt(crypto_pwhash_SALTBYTES, '\0');
  randombytes_buf(salt.data(), salt.size());
  // sodium_bin2hex() also writes a NUL: 16 bytes need 33 characters, of which 32 are kept.
  std::string hex(salt.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  hex.resize(salt.size() * 2);
  if (auto s = write_private_file(salt_path, hex + "\n"); !s) return std::unexpected(s.error());
  return salt;
}

SecretStorePlugin::SecretStorePlugin(std::filesystem::path salt_path, PasswordSource password)
    : salt_path_(std::move(salt_path)), password_(std::move(password)) {}

SecretStorePlugin::~SecretStorePlugin() = default;

std::span<const std::string_view> SecretStorePlugin::operations() const {
  static constexpr std::array<std::string_view, 11> ops{
      "create_client", "destroy", "execute_procedure", "get_store_record", "initialize", "load_client",
      "remove_secret", "remove_store_record", "save", "save_secret", "save_store_record"};
  return ops;
}

// The caller shares ownership, so a snapshot removed by "destroy" lives on until work already
// using it has ended.
std::shared_ptr<SecretSnapshot> SecretStorePlugin::snapshot(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = snapshots_.find(path);
  return it == snapshots_.end() ? nullptr : it->second;
}

void SecretStorePlugin::handle(std::string_view op, Invocation call) {
  auto path = arg_string(call.body, "snapshotPath");
  if (!path) return call.reject(path.error().message);
  if (!std::filesystem::path(*path).is_absolute()) return call.reject("snapshotPath must be absolute");

  if (op == "initialize") {
    // Key derivation is deliberately slow; it runs on the blocking pool.
    call.app->runtime().spawn_blocking([this, call = std::move(call), path = *path]() mutable {
      auto password = password_();
      if (!password) return call.reject(password.error().message);
      auto salt = load_or_create_salt(salt_path_);
      if (!salt) return call.reject(salt.error().message);
      auto snap = std::make_shared<SecretSnapshot>();
      if (!snap->key.valid()) return call.reject("cannot allocate guarded memory");
      const int rc = snap->key.use([&](unsigned char* k) {
        return crypto_pwhash(k, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, password->data(), password->size(),
                             reinterpret_cast<const unsigned char*>(salt->data()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                             crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13);
      });
      // Comes before the test of `rc`, so a failed derivation wipes the password too.
      sodium_memzero(password->data(), password->size());
      if (rc != 0) return call.reject("cannot derive the vault key");
      // The open snapshot is kept and the file is not read again, so unsaved changes survive a
      // second "initialize".
      if (auto existing = snapshot(path)) {
        // Opened before: the same key opens it again, another one does not.
        const bool same = existing->key.use([&](const unsigned char* a) {
          return snap->key.use([&](const unsigned char* b) {
            return sodium_memcmp(a, b, crypto_aead_xchacha20poly1305_ietf_KEYBYTES) == 0;
          });
        });
        return same ? call.resolve(nullptr) : call.reject("invalid vault password");
      }
      // Runs before the snapshot enters the table: no other thread can see it yet, so its mutex is
      // not needed.
      if (auto s = snap->load(path); !s) return call.reject(s.error().message);
      snap->open = true;
      {
        std::lock_guard lock(mutex_);
        snapshots_.emplace(path, std::move(snap));
      }
      call.resolve(nullptr);
    });
    return;
  }

  auto snap = snapshot(*path);
  if (!snap) return call.reject(fmt::format("snapshot {} is not initialized", *path));
  // Drops the snapshot from memory only: the file stays, and changes not yet saved are lost.
  if (op == "destroy") {
    std::lock_guard lock(mutex_);
    snapshots_.erase(*path);
    return call.resolve(nullptr);
  }
  if (op == "save") {
    // Sharing `snap` lets "destroy" come before this job runs. The lock spans encryption and
    // writing, so the file shows one state of the clients. call.app is read before the capture
    // moves `call` away, an order C++17 guarantees.
    call.app->runtime().spawn_blocking([snap, call = std::move(call), path = *path] {
      std::lock_guard lock(snap->mutex);
      auto s = snap->save(path);
      if (!s) return call.reject(s.error().message);
      call.resolve(nullptr);
    });
    return;
  }
  if (op == "execute_procedure") return call.reject("procedures are not supported by this secret store");

  const auto client_name = name_arg(call.body, "client");
  if (!client_name) return call.reject("missing required key client");
  // Held until return, so the iterators taken below stay valid.
  std::lock_guard lock(snap->mutex);
  if (op == "create_client") {
    // An existing client keeps its records.
    snap->clients.try_emplace(*client_name);
    return call.resolve(nullptr);
  }
  const auto c = snap->clients.find(*client_name);
  if (c == snap->clients.end()) return call.reject(fmt::format("client {} not found", *client_name));
  if (op == "load_client") return call.resolve(nullptr);

  if (op == "get_store_record" || op == "save_store_record" || op == "remove_store_record") {
    const auto key = name_arg(call.body, "key");
    if (!key) return call.reject("missing required key key");
    auto& store = c->second.store;
    if (op == "get_store_record") {
      const auto it = store.find(*key);
      // null means there is no such record; an empty record gives [].
      return call.resolve(it == store.end() ? json() : bytes_json(it->second));
    }
    if (op == "save_store_record") {
      auto value = bytes_arg(call.body, "value");
      if (!value) return call.reject("missing required key value");
      store[*key] = std::move(*value);
      return call.resolve(nullptr);
    }
    const auto it = store.find(*key);
    if (it == store.end()) return call.resolve(nullptr);
    // Copied out before erase() frees it, as the removed value is the answer.
    json old = bytes_json(it->second);
    store.erase(it);
    return call.resolve(old);
  }
  const auto vault = name_arg(call.body, "vault");
  const auto record = name_arg(call.body, "recordPath");
  if (!vault || !record) return call.reject("missing required keys vault and recordPath");
  if (op == "save_secret") {
    auto secret = bytes_arg(call.body, "secret");
    if (!secret) return call.reject("missing required key secret");
    c->second.vaults[*vault][*record] = std::move(*secret);
    return call.resolve(nullptr);
  }
  if (op == "remove_secret") {
    // Removing what is not there succeeds too; an unknown vault is created empty on the way.
    c->second.vaults[*vault].erase(*record);
    return call.resolve(nullptr);
  }
}

}  // namespace framework
