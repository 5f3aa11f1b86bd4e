#include "dadur-keyring/src/pkcs11.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <p11-kit/pkcs11.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/src/hex.hpp"
#include "base/src/secret.hpp"
#include "dadur-crypto/src/sha256.hpp"

namespace dadur_keyring {
namespace {

// The loaded and initialised module, shared by the signer and the sessions it opens; the last
// holder unloads the library.
struct Module {
  void* handle = nullptr;
  CK_FUNCTION_LIST_PTR fns = nullptr;
  ~Module() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

// Mechanism parameter for EdDSA (PKCS#11 3.0): Ed25519 without pre-hash and without context.
struct EddsaParams {
  CK_BBOOL ph_flag;
  CK_ULONG context_data_len;
  CK_BYTE_PTR context_data;
};

KeyringError err(std::string message) { return KeyringError::hardware_error(std::move(message)); }

std::string rv_text(CK_RV rv) {
  static const std::pair<CK_RV, const char*> kNames[] = {
      {CKR_OK, "CKR_OK"},
      {CKR_CANCEL, "CKR_CANCEL"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
      {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
      {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
      {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
      {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
  };
  for (const auto& [code, name] : kNames)
    if (code == rv) return fmt::format("{} ({:#x})", name, rv);
  return fmt::format("PKCS#11 error {:#x}", rv);
}

std::string class_text(CK_OBJECT_CLASS c) {
  switch (c) {
    case CKO_PRIVATE_KEY: return fmt::format("CKO_PRIVATE_KEY ({})", c);
    case CKO_PUBLIC_KEY: return fmt::format("CKO_PUBLIC_KEY ({})", c);
    default: return fmt::format("CKO ({})", c);
  }
}

// A read-only session, closed when released.
class Session {
 public:
  Session(std::shared_ptr<Module> module, CK_SESSION_HANDLE h) : module_(std::move(module)), handle_(h) {}
  ~Session() { module_->fns->C_CloseSession(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CK_SESSION_HANDLE handle() const { return handle_; }
  CK_FUNCTION_LIST_PTR fns() const { return module_->fns; }

 private:
  std::shared_ptr<Module> module_;
  CK_SESSION_HANDLE handle_;
};

std::expected<std::unique_ptr<Session>, KeyringError> open_session(const std::shared_ptr<Module>& module,
                                                                   CK_SLOT_ID slot) {
  CK_SESSION_HANDLE h = 0;
  CK_RV rv = module->fns->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
  if (rv != CKR_OK) return std::unexpected(err("open session: " + rv_text(rv)));
  return std::make_unique<Session>(module, h);
}

std::expected<std::shared_ptr<Module>, KeyringError> load_module(const std::filesystem::path& path) {
  auto module = std::make_shared<Module>();
  module->handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module->handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(err(fmt::format("load PKCS#11 module: {}", why != nullptr ? why : path.string())));
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module->handle, "C_GetFunctionList"));
  if (get_list == nullptr)
    return std::unexpected(err(fmt::format("load PKCS#11 module: {} has no C_GetFunctionList", path.string())));
  CK_RV rv = get_list(&module->fns);
  if (rv != CKR_OK || module->fns == nullptr)
    return std::unexpected(err("load PKCS#11 module: C_GetFunctionList: " + rv_text(rv)));
  return module;
}

}  // namespace

// The helpers of the signer, over an open session.
namespace pkcs11_detail {

std::expected<void, KeyringError> login(const Session& s, const std::optional<dadur_base::SecretBytes>& pin) {
  if (!pin) return {};
  // The module gets a working copy, wiped after the call.
  dadur_base::SecretBytes buffer(pin->span());
  CK_RV rv = s.fns()->C_Login(s.handle(), CKU_USER, buffer.data(), buffer.size());
  // Login state belongs to the token, not the session: another session of this process that
  // is logged in already makes this one logged in too.
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return std::unexpected(err("C_Login: " + rv_text(rv)));
  return {};
}

std::expected<CK_OBJECT_HANDLE, KeyringError> find_first(const Session& s, std::vector<CK_ATTRIBUTE>& tmpl,
                                                         const std::string& not_found) {
  CK_RV rv = s.fns()->C_FindObjectsInit(s.handle(), tmpl.data(), tmpl.size());
  if (rv != CKR_OK) return std::unexpected(err("find_objects: " + rv_text(rv)));
  std::optional<CK_OBJECT_HANDLE> first;
  for (;;) {
    std::array<CK_OBJECT_HANDLE, 10> batch{};
    CK_ULONG count = 0;
    rv = s.fns()->C_FindObjects(s.handle(), batch.data(), batch.size(), &count);
    if (rv != CKR_OK) {
      s.fns()->C_FindObjectsFinal(s.handle());
      return std::unexpected(err("find_objects: " + rv_text(rv)));
    }
    if (count == 0) break;
    if (!first) first = batch[0];
  }
  rv = s.fns()->C_FindObjectsFinal(s.handle());
  if (rv != CKR_OK) return std::unexpected(err("find_objects: " + rv_text(rv)));
  if (!first) return std::unexpected(KeyringError::key_not_found(not_found));
  return *first;
}

std::expected<CK_OBJECT_HANDLE, KeyringError> find_key(const Session& s, const Pkcs11Config& config,
                                                       CK_OBJECT_CLASS cls) {
  std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof(cls)}};
  std::string label = config.key_label.value_or("");
  Bytes id = config.key_id.value_or(Bytes{});
  if (config.key_label) tmpl.push_back({CKA_LABEL, label.data(), label.size()});
  if (config.key_id) tmpl.push_back({CKA_ID, id.data(), id.size()});
  return find_first(s, tmpl, config.key_label ? *config.key_label : "<by id>");
}

std::expected<CK_OBJECT_HANDLE, KeyringError> find_object_by_class_id(const Session& s, CK_OBJECT_CLASS cls,
                                                                      ByteView id) {
  Bytes id_copy(id.begin(), id.end());
  std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, id_copy.data(), id_copy.size()}};
  return find_first(s, tmpl, fmt::format("class={} id={}", class_text(cls), dadur_base::hex::encode(id)));
}

std::expected<Bytes, KeyringError> read_attribute(const Session& s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                                  std::string_view name, std::string_view ck_name) {
  CK_ATTRIBUTE attr{type, nullptr, 0};
  CK_RV rv = s.fns()->C_GetAttributeValue(s.handle(), object, &attr, 1);
  if (rv != CKR_OK) return std::unexpected(err(fmt::format("get_attributes({}): {}", name, rv_text(rv))));
  if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return std::unexpected(err(fmt::format("token did not return {}", ck_name)));
  Bytes value(attr.ulValueLen);
  attr.pValue = value.data();
  rv = s.fns()->C_GetAttributeValue(s.handle(), object, &attr, 1);
  if (rv != CKR_OK) return std::unexpected(err(fmt::format("get_attributes({}): {}", name, rv_text(rv))));
  if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return std::unexpected(err(fmt::format("token did not return {}", ck_name)));
  value.resize(attr.ulValueLen);
  return value;
}

std::expected<Bytes, KeyringError> read_key_id(const Session& s, CK_OBJECT_HANDLE object) {
  return read_attribute(s, object, CKA_ID, "Id", "CKA_ID");
}

std::expected<CK_KEY_TYPE, KeyringError> read_key_type(const Session& s, CK_OBJECT_HANDLE object) {
  auto value = read_attribute(s, object, CKA_KEY_TYPE, "KeyType", "CKA_KEY_TYPE");
  if (!value) return std::unexpected(value.error());
  if (value->size() != sizeof(CK_KEY_TYPE)) return std::unexpected(err("token did not return CKA_KEY_TYPE"));
  CK_KEY_TYPE type = 0;
  std::memcpy(&type, value->data(), sizeof(type));
  return type;
}

std::expected<ClassicalAlgorithm, KeyringError> algorithm_for(CK_KEY_TYPE type) {
  if (type == CKK_EC) return ClassicalAlgorithm::EcdsaP256;
  if (type == CKK_EC_EDWARDS) return ClassicalAlgorithm::Ed25519;
  return std::unexpected(KeyringError::not_supported(fmt::format(
      "PKCS#11 key type KeyType({:#x}) (federation user identity is Ed25519 or P-256)", type)));
}

std::expected<Bytes, KeyringError> unwrap_ec_point(ByteView value, ClassicalAlgorithm algorithm) {
  // Some modules (SoftHSM 2.6 among them) give an Edwards key's point as the bare 32 bytes. A
  // DER OCTET STRING around 32 bytes is 34 bytes long, so the two forms cannot be confused.
  if (algorithm == ClassicalAlgorithm::Ed25519 && value.size() == 32) return Bytes(value.begin(), value.end());
  if (value.size() < 2 || value[0] != 0x04) return std::unexpected(err("CKA_EC_POINT is not a DER OCTET STRING"));
  std::size_t length = 0, offset = 0;
  if (value[1] < 0x80) {
    length = value[1];
    offset = 2;
  } else if (value[1] == 0x81 && value.size() >= 3) {
    length = value[2];
    offset = 3;
  } else {
    return std::unexpected(err("CKA_EC_POINT has an unsupported DER length form"));
  }
  if (value.size() - offset < length) return std::unexpected(err("CKA_EC_POINT length exceeds the attribute value"));
  std::size_t expected = algorithm == ClassicalAlgorithm::Ed25519 ? 32 : 65;
  if (length != expected)
    return std::unexpected(err(fmt::format("Ec_POINT decoded to {} bytes, expected {}", length, expected)));
  auto content = value.subspan(offset, length);
  return Bytes(content.begin(), content.end());
}

std::expected<Bytes, KeyringError> read_public_key(const Session& s, CK_OBJECT_HANDLE object,
                                                   ClassicalAlgorithm algorithm) {
  auto value = read_attribute(s, object, CKA_EC_POINT, "EcPoint", "CKA_EC_POINT");
  if (!value) return std::unexpected(value.error());
  return unwrap_ec_point(*value, algorithm);
}

}  // namespace pkcs11_detail

namespace {

using namespace pkcs11_detail;

// The key lookup of a configuration: all of it but the PIN, which the signer keeps apart in
// memory that is wiped when released.
Pkcs11Config without_pin(const Pkcs11Config& config) {
  return Pkcs11Config{.module_path = config.module_path,
                      .key_label = config.key_label,
                      .key_id = config.key_id,
                      .slot_index = config.slot_index};
}

class Pkcs11Signer final : public HardwareSigner {
 public:
  Pkcs11Signer(const Pkcs11Config& config, std::optional<dadur_base::SecretBytes> pin, std::string alias,
               Bytes public_key, std::optional<Bytes> key_id, std::shared_ptr<Module> module, CK_SLOT_ID slot,
               ClassicalAlgorithm algorithm)
      : config_(without_pin(config)),
        pin_(std::move(pin)),
        alias_(std::move(alias)),
        public_key_(std::move(public_key)),
        key_id_(std::move(key_id)),
        module_(std::move(module)),
        slot_(slot),
        algorithm_(algorithm) {}

  ClassicalAlgorithm algorithm() const override { return algorithm_; }
  HardwareType hardware_type() const override { return HardwareType::ExternalSecureElement; }
  std::expected<Bytes, KeyringError> public_key() const override { return public_key_; }

  std::expected<Bytes, KeyringError> sign(ByteView data) const override {
    auto session = open_session(module_, slot_);
    if (!session) return std::unexpected(session.error());
    const Session& s = **session;
    if (auto ok = login(s, pin_); !ok) return std::unexpected(ok.error());
    auto key = key_id_ ? find_object_by_class_id(s, CKO_PRIVATE_KEY, *key_id_)
                       : find_key(s, config_, CKO_PRIVATE_KEY);
    if (!key) return std::unexpected(key.error());
    if (algorithm_ == ClassicalAlgorithm::EcdsaP256) {
      const auto digest = dadur_crypto::sha256(data);
      CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
      return token_sign(s, mech, *key, digest, "C_Sign (ECDSA): ", data.size());
    }
    EddsaParams params{CK_FALSE, 0, nullptr};
    CK_MECHANISM mech{CKM_EDDSA, &params, sizeof(params)};
    return token_sign(s, mech, *key, data, "C_Sign (EdDSA): ", data.size());
  }

  std::expected<PlatformAttestation, KeyringError> attestation() const override {
    return SoftwareAttestation{"pkcs11-external-token", "external-secure-element",
                               "PKCS#11 attestation cert (PIV slot f9) not yet read"};
  }
  std::expected<void, KeyringError> generate_key(const KeyGenParams&) const override {
    return std::unexpected(
        KeyringError::not_supported("PKCS#11 in-band keygen — provision the key on the token (ykman)"));
  }
  std::expected<bool, KeyringError> key_exists(std::string_view alias) const override { return alias == alias_; }
  std::expected<void, KeyringError> delete_key(std::string_view) const override {
    return std::unexpected(KeyringError::not_supported("PKCS#11 key deletion — manage token objects with ykman"));
  }
  std::string_view current_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override {
    return StorageHardware{HardwareType::ExternalSecureElement, std::nullopt};
  }

 private:
  std::expected<Bytes, KeyringError> token_sign(const Session& s, CK_MECHANISM& mech, CK_OBJECT_HANDLE key,
                                                ByteView input, std::string_view prefix,
                                                std::size_t message_len) const {
    auto fail = [&](CK_RV rv) {
      if (rv == CKR_DATA_LEN_RANGE && mech.mechanism == CKM_EDDSA)
        return err(fmt::format(
            "C_Sign (EdDSA): preimage is {} bytes — exceeds the token's single-shot EdDSA input limit; keep the signed "
            "preimage small (e.g. sign a hash-commitment, not inline certs)",
            message_len));
      return err(std::string(prefix) + rv_text(rv));
    };
    CK_RV rv = s.fns()->C_SignInit(s.handle(), &mech, key);
    if (rv != CKR_OK) return std::unexpected(fail(rv));
    // Never hand the module a null data pointer, even for an empty message.
    Bytes in(input.size() + 1);
    std::copy(input.begin(), input.end(), in.begin());
    Bytes out(256);
    CK_ULONG out_len = out.size();
    rv = s.fns()->C_Sign(s.handle(), in.data(), input.size(), out.data(), &out_len);
    if (rv != CKR_OK) return std::unexpected(fail(rv));
    out.resize(out_len);
    return out;
  }

  Pkcs11Config config_;  // without the PIN, which lives in pin_
  std::optional<dadur_base::SecretBytes> pin_;
  std::string alias_;
  Bytes public_key_;
  std::optional<Bytes> key_id_;
  std::shared_ptr<Module> module_;
  CK_SLOT_ID slot_;
  ClassicalAlgorithm algorithm_;
};

}  // namespace

std::expected<std::unique_ptr<HardwareSigner>, KeyringError> open_pkcs11_signer(std::string_view alias,
                                                                                const Pkcs11Config& config) {
  auto module = load_module(config.module_path);
  if (!module) return std::unexpected(module.error());
  const auto& fns = (*module)->fns;

  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = fns->C_Initialize(&args);
  // Another signer on the same module initialised it already: the module is ready.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
    return std::unexpected(err("C_Initialize: " + rv_text(rv)));

  CK_ULONG count = 0;
  rv = fns->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  if (rv == CKR_OK && count > 0) rv = fns->C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) return std::unexpected(err("get_slots_with_token: " + rv_text(rv)));
  slots.resize(count);
  if (config.slot_index >= slots.size())
    return std::unexpected(err(fmt::format("no token in slot index {}", config.slot_index)));
  CK_SLOT_ID slot = slots[config.slot_index];

  auto session = open_session(*module, slot);
  if (!session) return std::unexpected(session.error());
  const Session& s = **session;
  std::optional<dadur_base::SecretBytes> pin;
  if (config.pin) pin = dadur_base::SecretBytes(dadur_base::as_bytes(*config.pin));
  if (auto ok = login(s, pin); !ok) return std::unexpected(ok.error());

  auto private_key = find_key(s, config, CKO_PRIVATE_KEY);
  if (!private_key) return std::unexpected(private_key.error());
  std::optional<Bytes> key_id;
  if (auto id = read_key_id(s, *private_key); id && !id->empty()) key_id = std::move(*id);
  auto public_object =
      key_id ? find_object_by_class_id(s, CKO_PUBLIC_KEY, *key_id) : find_key(s, config, CKO_PUBLIC_KEY);
  if (!public_object) return std::unexpected(public_object.error());

  auto key_type = read_key_type(s, *public_object);
  if (!key_type) return std::unexpected(key_type.error());
  auto algorithm = algorithm_for(*key_type);
  if (!algorithm) return std::unexpected(algorithm.error());
  auto public_key = read_public_key(s, *public_object, *algorithm);
  if (!public_key) return std::unexpected(public_key.error());
  session->reset();

  return std::make_unique<Pkcs11Signer>(config, std::move(pin), std::string(alias), std::move(*public_key),
                                        std::move(key_id), std::move(*module), slot, *algorithm);
}

}  // namespace dadur_keyring
