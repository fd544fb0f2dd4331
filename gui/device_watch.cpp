/*
 * Reports cards and sticks arriving and leaving by listening to the UDisks2 object manager on the
 * system bus. The constructor starts the service if needed and wires its InterfacesAdded and
 * InterfacesRemoved signals to the two slots. The slots turn those signals into Arrived and
 * Removed, but only for block-device objects.
 */
#include "gui/device_watch.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>

namespace keldrin::gui {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kRoot = "/org/freedesktop/UDisks2";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kBlock = "org.freedesktop.UDisks2.Block";

// The trailing slash means the block_devices folder object itself never matches, only the objects
// below it.
bool IsBlockDevice(const QDBusObjectPath& path) {
  return path.path().startsWith(QStringLiteral("/org/freedesktop/UDisks2/block_devices/"));
}

}  // namespace

UDisksDeviceWatch::UDisksDeviceWatch(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::systemBus();
  // With no system bus, active_ stays false, so Active() tells the caller to poll instead.
  if (!bus.isConnected() || bus.interface() == nullptr) return;
  // Starts UDisks2 when it is activatable but not yet running.
  if (!bus.interface()->isServiceRegistered(kService).value() &&
      !bus.interface()->startService(kService).isValid()) {
    return;
  }
  // QtDBus must know this nested map type before it can demarshal the InterfacesAdded argument
  // into the slot.
  qDBusRegisterMetaType<QMap<QString, QVariantMap>>();
  // Both signals must connect for active_ to be true; one failed connect leaves the watch
  // inactive.
  active_ = bus.connect(kService, kRoot, kObjectManager, "InterfacesAdded", this,
                        SLOT(OnInterfacesAdded(QDBusObjectPath, QMap<QString, QVariantMap>))) &&
            bus.connect(kService, kRoot, kObjectManager, "InterfacesRemoved", this,
                        SLOT(OnInterfacesRemoved(QDBusObjectPath, QStringList)));
}

void UDisksDeviceWatch::OnInterfacesAdded(const QDBusObjectPath& path,
                                          const QMap<QString, QVariantMap>& interfaces) {
  // The map is keyed by interface name, so contains() checks whether the new object is a block
  // device.
  if (IsBlockDevice(path) && interfaces.contains(kBlock)) emit Arrived();
}

void UDisksDeviceWatch::OnInterfacesRemoved(const QDBusObjectPath& path,
                                            const QStringList& interfaces) {
  if (IsBlockDevice(path) && interfaces.contains(kBlock)) emit Removed();
}

}  // namespace keldrin::gui
