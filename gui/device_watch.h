// Cards and sticks coming and going, as UDisks2 announces them on the system bus. Where UDisks2
// does not run (a server, a container) the caller polls the kernel's disks instead.
#pragma once

#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace keldrin::gui {

class UDisksDeviceWatch : public QObject {
  Q_OBJECT

 public:
  explicit UDisksDeviceWatch(QObject* parent = nullptr);
  // Whether UDisks2 answered and its signals are connected.
  bool Active() const { return active_; }

 signals:
  void Arrived();
  void Removed();

 private slots:
  void OnInterfacesAdded(const QDBusObjectPath& path, const QMap<QString, QVariantMap>& interfaces);
  void OnInterfacesRemoved(const QDBusObjectPath& path, const QStringList& interfaces);

 private:
  bool active_ = false;
};

}  // namespace keldrin::gui
