/*
 * Keeps the dev users in one YAML file and checks their passwords. makeUser() draws a salt and
 * hashes the password, saveUsers() and loadUsers() carry the records to and from the file, and
 * checkPassword() repeats the hash. That works only with the same salt and iteration count, so
 * both are stored with each user.
 */
#include "users.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <fstream>

#include "platform/random.hpp"
#include "core/text_forms.hpp"
#include "storage/fs_util.hpp"

namespace halyx::devums {
namespace {

// Turns each pair of hex digits into one byte: "0aff" gives 0x0a and 0xff. std::stoi throws on a
// pair such as "zz".
std::string fromHex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::string hashPassword(const std::string& password, const std::string& saltHex, int iterations) {
  std::string salt = fromHex(saltHex);
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out, out);
  return text::hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

bool checkPassword(const User& u, const std::string& password) {
  std::string h = hashPassword(password, u.salt, u.iterations);
  // The lengths are compared first because CRYPTO_memcmp reads h.size() bytes from both buffers;
  // its time does not depend on where they differ.
  return h.size() == u.hash.size() && CRYPTO_memcmp(h.data(), u.hash.data(), h.size()) == 0;
}

User makeUser(int64_t id, std::string login, std::string name, const std::string& password) {
  User u{id, std::move(login), std::move(name), random::hex(16), "", kIterations};
  u.hash = hashPassword(password, u.salt, u.iterations);
  return u;
}

Result<std::vector<User>> loadUsers(const std::string& path) {
  std::vector<User> users;
  try {
    YAML::Node root = YAML::LoadFile(path);
    for (const auto& n : root["users"]) {
      // Only name and iterations have defaults; an entry without one of the other fields throws,
      // and the whole load fails. An entry without iterations is checked with kIterations, so
      // changing that constant changes the result for it.
      users.push_back({n["id"].as<int64_t>(), n["login"].as<std::string>(), n["name"].as<std::string>(""),
                       n["salt"].as<std::string>(), n["hash"].as<std::string>(), n["iterations"].as<int>(kIterations)});
    }
  } catch (const YAML::Exception& e) {
    return fail(path + ": " + e.what());
  }
  return users;
}

Status saveUsers(const std::string& path, const std::vector<User>& users) {
  YAML::Emitter out;
  out << YAML::Comment("Users of the dev user service. Passwords are kept only as salted PBKDF2-SHA256 hashes.");
  out << YAML::BeginMap << YAML::Key << "users" << YAML::Value << YAML::BeginSeq;
  for (const auto& u : users) {
    out << YAML::BeginMap << YAML::Key << "id" << YAML::Value << u.id << YAML::Key << "login" << YAML::Value << u.login
        << YAML::Key << "name" << YAML::Value << u.name << YAML::Key << "salt" << YAML::Value << u.salt << YAML::Key
        << "hash" << YAML::Value << u.hash << YAML::Key << "iterations" << YAML::Value << u.iterations << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return storage::writeFile(path, std::string(out.c_str()) + "\n");
}

}  // namespace halyx::devums
