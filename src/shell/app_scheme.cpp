// The scheme's registration and its handler over the built-in asset set.
#include "shell/app_scheme.h"

#include <fmt/format.h>

#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <string>

#include "base/log.h"
#include "context/context.h"

namespace quorix {
namespace {

QByteArray app_scheme_name() { return QByteArray(kAppScheme.data(), static_cast<qsizetype>(kAppScheme.size())); }

// Answers each request from the asset set, which it holds only by reference. Every path through
// requestStarted ends in one fail or one reply.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const AssetSet& assets, QObject* parent) : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    // QUrl::port() is -1 when the URL names no port, so any explicit port is denied.
    if (url.host().toLower() != QLatin1String(kAppHost.data(), kAppHost.size()) || url.port() != -1 ||
        job->requestMethod() != "GET") {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    // The decoded path serves both the lookup and the content type, so "%20" in a URL finds a name
    // with a space.
    const std::string path = url.path(QUrl::FullyDecoded).toStdString();
    const EmbeddedFile* file = assets_.find(path);
    if (!file) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto bytes = AssetSet::bytes(*file);
    if (!bytes) {
      log(fmt::format("[shell] {}", bytes.error()));
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    }
    // The reply is read after this function returns, so the buffer cannot be a local. As a child
    // of the job it is deleted with it, and its QByteArray holds its own copy of the data.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
    buffer->open(QIODevice::ReadOnly);
    std::string_view type = content_type_for(path);
    job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), buffer);
  }

 private:
  const AssetSet& assets_;
};

}  // namespace

void register_app_scheme() {
  QWebEngineUrlScheme scheme(app_scheme_name());
  // Host syntax means URLs with a host but no port or user information.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void serve_assets(QWebEngineProfile& profile, const AssetSet& assets, QObject* owner) {
  // The profile does not take ownership of the handler; its QObject parent, owner, deletes it.
  profile.installUrlSchemeHandler(app_scheme_name(), new AssetSchemeHandler(assets, owner));
}

}  // namespace quorix
