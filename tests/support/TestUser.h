#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <vector>

namespace kivanto::test {

// Runs an account tool to its end; false with its stdout and stderr (or its failure to start) in output.
bool runAccountTool(const QString& program, const QStringList& arguments, QString& output);

// A throw-away local account, as a desktop user for tests that act with a user's rights: made with
// `useradd --create-home --user-group` under a name no other run uses, removed with its home and group when
// destroyed; accounts of runs killed before that are removed by the next one. Needs root; otherwise (or when
// useradd fails) available() is false and skipReason() says why.
// Tests that use one take the ctest resource lock "users" (useradd and userdel lock the account files).
class TestUser {
public:
    TestUser();
    // A user that is also a member of these groups (by name, for example a TestGroup's).
    explicit TestUser(const QStringList& supplementaryGroups);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool available() const { return created; }
    const QString& skipReason() const { return reason; }

    const QString& name() const { return userName; }
    uid_t uid() const { return userId; }
    gid_t gid() const { return groupId; }
    // The account's groups, its own first, as the system reports them.
    const std::vector<gid_t>& groups() const { return groupIds; }
    const QString& home() const { return homeDirectory; }

private:
    bool created = false;
    QString reason;
    QString userName;
    uid_t userId = 0;
    gid_t groupId = 0;
    std::vector<gid_t> groupIds;
    QString homeDirectory;
};

} // namespace kivanto::test
