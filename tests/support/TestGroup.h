#pragma once

#include <QString>

#include <sys/types.h>

namespace kivanto::test {

// A throw-away local group, made with `groupadd` under a name no other run uses and removed when destroyed;
// groups of runs killed before that are removed by the next one. Give its name to TestUser to make a member.
// Needs root; otherwise (or when groupadd fails) available() is false and skipReason() says why.
// Tests that use one take the ctest resource lock "users".
class TestGroup {
public:
    TestGroup();
    ~TestGroup();
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;

    bool available() const { return created; }
    const QString& skipReason() const { return reason; }

    const QString& name() const { return groupName; }
    gid_t gid() const { return groupId; }

private:
    bool created = false;
    QString reason;
    QString groupName;
    gid_t groupId = 0;
};

// Makes a group the calling thread's effective group for its lifetime, as the unit's Group= makes one the
// service's: through the raw system call, so the process's other threads keep theirs. Needs root; otherwise
// changed() is false.
class ThreadEffectiveGroup {
public:
    explicit ThreadEffectiveGroup(gid_t group);
    ~ThreadEffectiveGroup();
    ThreadEffectiveGroup(const ThreadEffectiveGroup&) = delete;
    ThreadEffectiveGroup& operator=(const ThreadEffectiveGroup&) = delete;

    bool changed() const { return switched; }

private:
    gid_t previous;
    bool switched = false;
};

} // namespace kivanto::test
