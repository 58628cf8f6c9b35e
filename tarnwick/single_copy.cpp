/*
 * Passes a "show" request between two copies of the program over a local socket. The listening
 * side reads one line per connection, answers "ok" and emits showRequested; the asking side blocks
 * until it has that answer or a wait runs out.
 */
#include "tarnwick/single_copy.hpp"

#include <QLocalServer>
#include <QLocalSocket>

namespace tarnwick {

std::string SingleCopySocketPath(const std::string& dir) { return dir + "/tarnwick.sock"; }

SingleCopyServer::SingleCopyServer(QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        // One short request; anything else closes the connection.
        if (s->bytesAvailable() > 64) {
          s->abort();
          return;
        }
        // A line may arrive in pieces; the next readyRead tries again.
        if (!s->canReadLine()) return;
        const QByteArray line = s->readLine();
        if (line == kShowRequest) {
          s->write("ok\n");
          s->flush();
          emit showRequested();
        }
        s->disconnectFromServer();
      });
    }
  });
}

QString SingleCopyServer::listen(const std::string& dir) {
  const QString path = QString::fromStdString(SingleCopySocketPath(dir));
  // A socket left by a copy that ended without removing it.
  QLocalServer::removeServer(path);
  if (!server_->listen(path)) return server_->errorString();
  return {};
}

bool AskRunningCopyToShow(const std::string& dir, int timeoutMs) {
  QLocalSocket s;
  s.connectToServer(QString::fromStdString(SingleCopySocketPath(dir)));
  if (!s.waitForConnected(timeoutMs)) return false;
  s.write(kShowRequest);
  if (!s.waitForBytesWritten(timeoutMs)) return false;
  // The time limit applies to each wait, not to the whole call, so the total can exceed timeoutMs.
  while (!s.canReadLine()) {
    if (!s.waitForReadyRead(timeoutMs)) return false;
  }
  return s.readLine() == "ok\n";
}

}  // namespace tarnwick
