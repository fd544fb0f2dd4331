/*
 * Talks to UDisks2 over the system D-Bus through sd-bus: it builds a block device's object path
 * from its node name, calls Block.OpenForBackup for a read-only descriptor, reads the IdType,
 * IdVersion and IdLabel properties, and pings the service. Each function opens its own bus
 * connection, which the unique_ptr deleters release on every return path. D-Bus errors saying the
 * service, object or method is absent become ENOTSUP and other refusals EACCES, so
 * OpenRefusedDevice can fall back to the permission error of the caller's own open.
 */
#include "platform/udisks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace keldrin::platform {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kBlockInterface = "org.freedesktop.UDisks2.Block";
// Long enough for the user to type a password into the polkit dialog.
constexpr uint64_t kCallTimeoutUs = 300ull * 1000 * 1000;

struct BusDeleter {
  // Flushes queued outgoing messages before closing and dropping the connection.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// The system bus ($DBUS_SYSTEM_BUS_ADDRESS when set), or an errno.
int32_t OpenSystemBus(Bus& bus) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  // sd-bus reports failures as negative errno values; negated here to the positive status used
  // throughout.
  if (r < 0) return -r;
  bus.reset(raw);
  return 0;
}

// These names mean there is nothing to ask: no UDisks2 installed or running, a device it does not
// know, or no such method.
bool ServiceMissing(const sd_bus_error& error) {
  return sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
         sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
         sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD);
}

}  // namespace

std::string UDisksBlockObject(const std::string& device_path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(device_path, ec);
  // When the link cannot be resolved the name is taken from the path as given.
  std::string name = (ec ? std::filesystem::path(device_path) : real).filename().string();
  // UDisks2 keeps letters, digits and '_' and writes every other byte as "_xx" in hex.
  std::string object = "/org/freedesktop/UDisks2/block_devices/";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : name) {
    // "sdb1" is kept as it is; "dm-0" becomes "dm_2d0", '-' being byte 0x2d.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      object += static_cast<char>(c);
    } else {
      object += '_';
      object += kHex[c >> 4];
      object += kHex[c & 15];
    }
  }
  return object;
}

int32_t OpenThroughUDisks(const std::string& device_path, UniqueFd& out) {
  Bus bus;
  // No bus socket (ENOENT) or nobody listening on it (ECONNREFUSED) counts as no UDisks2.
  if (int32_t s = OpenSystemBus(bus); s != 0) return s == ENOENT || s == ECONNREFUSED ? ENOTSUP : s;
  // Lets polkit ask the user for a password instead of refusing at once.
  sd_bus_set_allow_interactive_authorization(bus.get(), 1);
  sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);

  sd_bus_message* raw_call = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw_call, kService,
                                         UDisksBlockObject(device_path).c_str(), kBlockInterface,
                                         "OpenForBackup");
  if (r < 0) return -r;
  Message call(raw_call);
  // The method takes an options dictionary; 0 appends it with no entries.
  r = sd_bus_message_append(call.get(), "a{sv}", 0);
  if (r < 0) return -r;

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  // Blocks for up to five minutes while polkit may be waiting for the user.
  r = sd_bus_call(bus.get(), call.get(), kCallTimeoutUs, &error, &raw_reply);
  Message reply(raw_reply);
  if (r < 0) {
    // A named D-Bus error is ENOTSUP when the service is absent and EACCES otherwise; with no
    // D-Bus error set, a transport errno other than EACCES or EPERM is returned unchanged.
    int32_t status = ServiceMissing(error) ? ENOTSUP : EACCES;
    if (!sd_bus_error_is_set(&error) && -r != EACCES && -r != EPERM) status = -r;
    sd_bus_error_free(&error);
    return status;
  }
  int fd = -1;
  // The handle read from the reply stays owned by the reply message and is closed when reply is
  // released at return.
  r = sd_bus_message_read(reply.get(), "h", &fd);
  if (r < 0) return -r;
  // The descriptor belongs to the reply: keep a copy of our own.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return errno;
  out = UniqueFd(own);
  return 0;
}

int32_t UDisksFileSystem(const std::string& device_path, std::string* type, std::string* version,
                         std::string* label) {
  Bus bus;
  // Unlike OpenThroughUDisks, every bus failure here is reported as ENOTSUP.
  if (int32_t s = OpenSystemBus(bus); s != 0) return ENOTSUP;
  const std::string object = UDisksBlockObject(device_path);
  struct Field {
    const char* property;
    std::string* value;
  } fields[] = {{"IdType", type}, {"IdVersion", version}, {"IdLabel", label}};
  // Stops at the first property that fails; fields read before it keep their new values.
  for (const Field& field : fields) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* text = nullptr;
    int r = sd_bus_get_property_string(bus.get(), kService, object.c_str(), kBlockInterface,
                                       field.property, &error, &text);
    bool missing = r < 0 && ServiceMissing(error);
    sd_bus_error_free(&error);
    if (r < 0) return missing ? ENOTSUP : -r;
    *field.value = text;
    // sd-bus allocated the text with malloc; it was copied into the caller's string just above.
    std::free(text);
  }
  return 0;
}

int32_t OpenRefusedDevice(const std::string& path, int32_t status, UniqueFd& out) {
  // Only permission failures are worth asking UDisks2 about; any other status is returned
  // untouched.
  if (status != EACCES && status != EPERM) return status;
  struct stat st {};
  // A missing path or a regular file keeps the original status, since UDisks2 hands out block
  // devices only.
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return status;
  int32_t through = OpenThroughUDisks(path, out);
  if (through == 0) return 0;
  // Refused, or nobody to ask: the caller's message says how to get access.
  return through == ENOTSUP || through == EACCES || through == EPERM ? status : through;
}

bool UDisksAvailable() {
  Bus bus;
  if (OpenSystemBus(bus) != 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw_reply = nullptr;
  // Asking for its name's owner starts it when it is activatable and not yet running.
  int r = sd_bus_call_method(bus.get(), kService, "/org/freedesktop/UDisks2",
                             "org.freedesktop.DBus.Peer", "Ping", &error, &raw_reply, "");
  Message reply(raw_reply);
  sd_bus_error_free(&error);
  // Any D-Bus error reply, including from a service that cannot be started, counts as unavailable.
  return r >= 0;
}

}  // namespace keldrin::platform
