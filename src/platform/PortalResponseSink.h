#pragma once

#include <QObject>
#include <QVariantMap>
#include <QtGlobal>

namespace kivanto::platform {

// Receives a portal request's Response signal on the thread that waits for it.
class PortalResponseSink : public QObject {
    Q_OBJECT

public:
    explicit PortalResponseSink(QObject* parent = nullptr);

    quint32 code() const { return responseCode; }
    QVariantMap results() const { return responseResults; }
    bool received() const { return answered; }

signals:
    // After the answer is stored, so a wait that quits on it finds the answer.
    void responseStored();

public slots:
    void onResponse(quint32 code, const QVariantMap& results);

private:
    quint32 responseCode = 2;
    QVariantMap responseResults;
    bool answered = false;
};

} // namespace kivanto::platform
