// tarnwick/single_copy: the running copy's door for a second copy.
//
// The copy that holds the single-instance lock listens on a local socket,
// "tarnwick.sock" in the same configuration folder as the lock (owner-only,
// like the folder), and shows its window when a second copy asks it to.
// A second copy calls AskRunningCopyToShow before it ends. A socket file
// left by a copy that crashed is replaced: only the lock's holder listens.
// Main thread.
#pragma once

#include <QObject>
#include <QString>
#include <string>

class QLocalServer;

namespace tarnwick {

inline constexpr const char* kShowRequest = "show\n";

// The socket's path in a folder.
std::string SingleCopySocketPath(const std::string& dir);

class SingleCopyServer : public QObject {
  Q_OBJECT

 public:
  explicit SingleCopyServer(QObject* parent = nullptr);
  // Listens at SingleCopySocketPath(dir); the error text when it cannot.
  QString listen(const std::string& dir);

 signals:
  void showRequested();

 private:
  QLocalServer* server_;
};

// Asks the copy listening in dir to show its window; true when it took the
// request within the time limit. Any thread; blocks.
bool AskRunningCopyToShow(const std::string& dir, int timeoutMs = 5000);

}  // namespace tarnwick
