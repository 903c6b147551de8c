/*
 * Test helpers that stand up P2PTransport peers on loopback and record what each one reports.
 * P2PPeer owns a transport and counts its signals into plain fields, which tests poll.
 * wireSignaling feeds one peer's local description and candidates into another's setters, so it is
 * called once per direction. startPeerProcess carries an offerer's signaling to a child process
 * instead, as newline-ended lines of base64 words on stdin, and parses the child's stdout the same
 * way.
 */
#pragma once

#include "network/transport/P2PTransport.h"
#include "support/RandomBytes.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <vector>

namespace kivanto::test {

// Loopback only, no STUN server: two peers of one process find each other on 127.0.0.1.
inline P2PSettings loopbackSettings()
{
    P2PSettings settings;
    settings.stunServers.clear();
    settings.localAddresses = {"127.0.0.1"};
    return settings;
}

struct ReceivedMessage {
    ChannelType channel;
    QByteArray data;
    // Compares channel and bytes, which EXPECT_EQ on whole vectors of messages relies on.
    bool operator==(const ReceivedMessage&) const = default;
};

// gtest's printing hook: shows at most the first 16 bytes as hex, so a 70000-byte message prints
// 32 hex digits followed by "...".
inline void PrintTo(const ReceivedMessage& m, std::ostream* os)
{
    *os << "{channel " << int(m.channel) << ", " << m.data.size() << " bytes: " << m.data.left(16).toHex().toStdString()
        << (m.data.size() > 16 ? "...}" : "}");
}

// The messages of one channel, in their order.
inline std::vector<ReceivedMessage> onChannel(const std::vector<ReceivedMessage>& messages, ChannelType channel)
{
    std::vector<ReceivedMessage> result;
    // copy_if keeps the relative order, so one channel's arrival order can be compared on its own.
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(result),
                 [&](const ReceivedMessage& m) { return m.channel == channel; });
    return result;
}

// One transport and everything it reported.
struct P2PPeer {
    explicit P2PPeer(const P2PSettings& settings = loopbackSettings())
        : transport(std::make_unique<P2PTransport>(settings))
    {
        // These connections have no context object and capture `this`, so a P2PPeer must stay at
        // the address it was built at while its transport lives.
        QObject::connect(transport.get(), &ITransport::connected, [this] { ++connectedCount; });
        QObject::connect(transport.get(), &ITransport::disconnected, [this] { ++disconnectedCount; });
        QObject::connect(transport.get(), &ITransport::dataReceived,
                         [this](ChannelType channel, const QByteArray& data) {
                             received.push_back({channel, data});
                         });
        QObject::connect(transport.get(), &ITransport::transportError, [this](const QString&) { ++errorCount; });
    }

    bool send(ChannelType channel, const QByteArray& data)
    {
        // Returns the transport's verdict; a refused send leaves nothing in `received` on the
        // other side.
        return transport->send(channel, reinterpret_cast<const std::uint8_t*>(data.constData()),
                               std::size_t(data.size()));
    }

    std::unique_ptr<P2PTransport> transport;
    std::vector<ReceivedMessage> received;
    int connectedCount = 0;
    int disconnectedCount = 0;
    int errorCount = 0;
};

// Hands `from`'s description (through `editSdp`) and candidates to `to`, as signaling would.
inline void wireSignaling(P2PPeer& from, P2PPeer& to, std::function<QString(const QString&)> editSdp = {})
{
    P2PTransport* target = to.transport.get();
    // With `target` as context, the connection ends when the receiving transport is destroyed.
    // Only the description passes through editSdp; candidates go unchanged.
    QObject::connect(from.transport.get(), &P2PTransport::localDescriptionReady, target,
                     [target, editSdp](const QString& sdp, const QString& type) {
                         target->setRemoteDescription(editSdp ? editSdp(sdp) : sdp, type);
                     });
    QObject::connect(
        from.transport.get(), &P2PTransport::localCandidateReady, target,
        [target](const QString& candidate, const QString& mid) { target->addRemoteCandidate(candidate, mid); });
}

// Starts `program` (kivanto-p2p-test-peer), an answerer in a process of its own with a certificate of its own,
// and runs `offerer`'s signaling with it over the peer's stdin and stdout. `peerConnected` turns true when the
// peer reports its connection.
inline bool startPeerProcess(QProcess& peer, const QString& program, const QStringList& arguments,
                             P2PTransport& offerer, bool& peerConnected)
{
    peer.setProgram(program);
    peer.setArguments(arguments);
    // Only stdout carries the line protocol; the child's stderr goes straight to the test's
    // stderr.
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start();
    if (!peer.waitForStarted(10000)) {
        return false;
    }
    // The QProcess is the context, so these connections end with it. Base64 keeps the SDP's spaces
    // and CRLFs from breaking a line into extra words.
    QObject::connect(
        &offerer, &P2PTransport::localDescriptionReady, &peer,
        [&peer](const QString& sdp, const QString&) { peer.write("offer " + sdp.toUtf8().toBase64() + '\n'); });
    QObject::connect(
        &offerer, &P2PTransport::localCandidateReady, &peer, [&peer](const QString& candidate, const QString& mid) {
            peer.write("candidate " + candidate.toUtf8().toBase64() + ' ' + mid.toUtf8().toBase64() + '\n');
        });
    QObject::connect(&peer, &QProcess::readyReadStandardOutput, &offerer,
                     [&peer, &offerer, &peerConnected, output = QByteArray()]() mutable {
                         output += peer.readAllStandardOutput();
                         qsizetype end = 0;
                         while ((end = output.indexOf('\n')) >= 0) {
                             // QList::value returns an empty array for a missing index, so a short
                             // line yields empty words instead of reading out of range.
                             const QList<QByteArray> words = output.left(end).split(' ');
                             output.remove(0, end + 1);
                             if (words.value(0) == "answer") {
                                 offerer.setRemoteDescription(QString::fromUtf8(QByteArray::fromBase64(words.value(1))),
                                                              "answer");
                             } else if (words.value(0) == "candidate") {
                                 offerer.addRemoteCandidate(QString::fromUtf8(QByteArray::fromBase64(words.value(1))),
                                                            QString::fromUtf8(QByteArray::fromBase64(words.value(2))));
                             } else if (words.value(0) == "connected") {
                                 // Lines with any other first word are dropped.
                                 peerConnected = true;
                             }
                         }
                     });
    return true;
}

} // namespace kivanto::test
