#include "app/cloudui/token_store.h"

#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace vemra::ui {

namespace {

const QString service = QStringLiteral("Вемра");
constexpr int answerTimeoutMs = 5000;

// Runs a keychain job to its end; false when the store did not answer or refused.
bool runJob(QKeychain::Job* job) {
  job->setAutoDelete(false);
  QEventLoop loop;
  QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(answerTimeoutMs, &loop, &QEventLoop::quit);
  job->start();
  loop.exec();
  return job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
}

}  // namespace

TokenStore::TokenStore(std::string account) : account_(std::move(account)) {}

bool TokenStore::available() {
  if (!available_) {
    // Without a session bus there is no secret service to ask, and asking could start one.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      available_ = false;
    } else {
      QKeychain::ReadPasswordJob job(service);
      job.setKey(QString::fromStdString(account_));
      available_ = runJob(&job);
    }
  }
  return *available_;
}

std::optional<std::string> TokenStore::read() {
  if (!available()) return std::nullopt;
  QKeychain::ReadPasswordJob job(service);
  job.setKey(QString::fromStdString(account_));
  if (!runJob(&job) || job.error() != QKeychain::NoError) return std::nullopt;
  return job.textData().toStdString();
}

bool TokenStore::write(const std::string& token) {
  if (!available()) return false;
  QKeychain::WritePasswordJob job(service);
  job.setKey(QString::fromStdString(account_));
  job.setTextData(QString::fromStdString(token));
  return runJob(&job) && job.error() == QKeychain::NoError;
}

void TokenStore::erase() {
  if (!available()) return;
  QKeychain::DeletePasswordJob job(service);
  job.setKey(QString::fromStdString(account_));
  runJob(&job);
}

}  // namespace vemra::ui
