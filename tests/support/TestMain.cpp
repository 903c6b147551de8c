#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test binary runs its cases inside one QCoreApplication so timers, sockets and signal spies work.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
