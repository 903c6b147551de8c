#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace kivanto::test {

// Takes every "https" and "file" URL the program asks the desktop to open, so no browser or file manager starts.
class UrlHandlerSpy : public QObject {
    Q_OBJECT

public:
    UrlHandlerSpy();
    ~UrlHandlerSpy() override;

    const QList<QUrl>& opened() const { return urls; }

public slots:
    void open(const QUrl& url) { urls.append(url); }

private:
    QList<QUrl> urls;
};

} // namespace kivanto::test
