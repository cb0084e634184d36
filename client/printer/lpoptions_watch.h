// Watches the two lpoptions files that libcups reads when it lists destinations and
// names the default printer, and runs a callback when one of them was saved. A per-user
// default set with `lpoptions -d` (or options saved with `lpoptions -p`) changes only
// these files and raises no scheduler event, so without this watch a printer monitor
// that waits for events would not look again until its next periodic pass.
//
// The files are the ones libcups 2.4 reads, found the way it finds them:
// - "lpoptions" in the client's server root: $CUPS_SERVERROOT, except in a setuid or
//   setgid process (where libcups ignores the variable), else /etc/cups: the machine's
//   defaults, an administrator's file;
// - "$HOME/.cups/lpoptions" when HOME is set (whatever CUPS_USER says): the one
//   `lpoptions` writes (libcups 2.4 does so for root too); it wins over the other.
// The environment is read once, at construction, as libcups reads it once per process.
//
// Each file is watched through its directory (FileMonitor), so a save by rename, and a
// ~/.cups made later, are seen; a missing file is left missing, never created. The
// callback runs on the watch's own "fileMonitor" thread, once per burst of saves, after
// FileMonitor::kSettleTime of quiet; it must do its own locking.
//
// Ownership: the owner creates and destroys it on one thread; destruction ends the
// watch's thread, so no callback runs afterwards. The callback's target must outlive it.
#ifndef CLIENT_PRINTER_LPOPTIONS_WATCH_H_
#define CLIENT_PRINTER_LPOPTIONS_WATCH_H_

#include <memory>
#include <string>
#include <vector>

#include "client/printer/file_monitor.h"

class LpoptionsWatch {
 public:
  using Callback = FileMonitor::Callback;

  // The server root libcups uses when the environment names none.
  static constexpr char kDefaultServerRoot[] = "/etc/cups";

  explicit LpoptionsWatch(Callback callback);
  ~LpoptionsWatch();
  LpoptionsWatch(const LpoptionsWatch&) = delete;
  LpoptionsWatch& operator=(const LpoptionsWatch&) = delete;

  // The files libcups reads, from the current environment: the server's, then the user's.
  static std::vector<std::string> Paths();

  // Files being watched (through their directory or, until it exists, its parent).
  size_t watch_count() const;

 private:
  std::unique_ptr<FileMonitor> monitor_;
};

#endif  // CLIENT_PRINTER_LPOPTIONS_WATCH_H_
