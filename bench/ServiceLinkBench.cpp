// The service and the agent end to end, through the link tests' harness: the service's object graph as a root
// process, the agent program as a test user on an Xvfb at 1280x720, a scripted Master over the relay node.
// Prints the time from the Master's offer to its first video message (p50, p95 over the runs; the service is
// started again for each run, so every run is a first session) and the CPU the agent and the service use
// while streaming. Needs root.

#include "support/ServiceAgentHarness.h"
#include "support/TestUser.h"
#include "support/WaitFor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <spdlog/spdlog.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kivanto::ChannelType;
using kivanto::test::waitFor;

constexpr int Runs = 10;
constexpr auto CpuWindow = 5s;
const QString Password = QStringLiteral("Bench-Link-Pass-1");

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = std::size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// User and system time of a process so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray text = stat.readAll();
    // The fields after the command name, which ends with the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) {
        return 0;
    }
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root: the service runs as root, the agent as a test user\n");
        return 1;
    }
    kivanto::test::ServiceAgentHarness harness(
        {.service = QStringLiteral(KIVANTO_E2E_SERVICE), .agent = QStringLiteral(KIVANTO_IPC_AGENT)});
    kivanto::test::TestUser user;
    QString error;
    if (!harness.ready(&error) || !user.available()) {
        std::fprintf(stderr, "fixtures: %s %s\n", qPrintable(error), qPrintable(user.skipReason()));
        return 1;
    }

    std::vector<double> firstPictureMs;
    double agentCpu = 0;
    double serviceCpu = 0;
    for (int run = 0; run < Runs; ++run) {
        if (!harness.startService()) {
            std::fprintf(stderr, "the service did not start\n");
            return 1;
        }
        kivanto::test::AgentProcess& agent = harness.startAgent(user.uid());
        if (!agent.waitForSignal("authenticated")) {
            std::fprintf(stderr, "the agent was not admitted\n");
            return 1;
        }
        const QString clientId =
            QString::fromStdString(agent.signalsNamed("authenticated").back()["args"][0].get<std::string>());
        agent.call("setSessionPassword", {Password.toStdString()});
        waitFor([&] {
            const auto changes = agent.signalsNamed("sessionPasswordChanged");
            return !changes.empty() && changes.back()["args"][0] == Password.toStdString();
        });
        std::unique_ptr<kivanto::test::ScriptedPeer> master = harness.master(Password);
        if (!master) {
            std::fprintf(stderr, "the Master did not register\n");
            return 1;
        }
        QElapsedTimer clock;
        clock.start();
        master->offerSession(clientId);
        if (!waitFor([&] { return !master->opened(ChannelType::Video).isEmpty(); }, 60s)) {
            std::fprintf(stderr, "no picture in run %d\n", run);
            return 1;
        }
        firstPictureMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (run == 0) {
            const double agentBefore = cpuSeconds(agent.pid());
            const double serviceBefore = cpuSeconds(harness.servicePid());
            waitFor([] { return false; }, CpuWindow);
            const double window = std::chrono::duration<double>(CpuWindow).count();
            agentCpu = 100.0 * (cpuSeconds(agent.pid()) - agentBefore) / window;
            serviceCpu = 100.0 * (cpuSeconds(harness.servicePid()) - serviceBefore) / window;
        }
        master.reset();
        harness.stopAgents();
        harness.stopService(SIGTERM);
    }

    std::printf("Master's offer to its first video message over the relay, 1280x720: p50 %.1f ms, p95 %.1f ms "
                "(%zu runs)\n",
                percentile(firstPictureMs, 0.5), percentile(firstPictureMs, 0.95), firstPictureMs.size());
    std::printf("CPU while streaming (%lld s): agent %.1f %%, service %.1f %%\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(CpuWindow).count()), agentCpu,
                serviceCpu);
    std::printf("Goal of the streaming path (capture to decoded at the Master, 1080p30): p50 < 20 ms, p99 < 40 ms; "
                "see pipeline_bench for the figures with the agent played in process\n");
    return 0;
}
