// Isolated calls against a helper that misbehaves: crashes, hangs, a caller in an odd state, a helper
// started by someone else, a caller whose other threads allocate.
#include "mux/check/ifo_facts.h"
#include "mux/input/isolated_call.h"

#include "mux_fixture.h"
#include "platform/unique_fd.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvala::mux;
using corvala::UniqueFd;

class TestMuxIsolatedCall : public QObject
{
    Q_OBJECT

private slots:
    // The helper process that the disc check reads discs through: a crash in the call is an error here.
    void isolatedCall_data()
    {
        QTest::addColumn<QString>("helper");
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error"); // a pattern of the whole text
        const QString test = QStringLiteral(ISOLATED_TEST_HELPER), mux = corvala::test::muxProgram();
        QTest::newRow("returns its bytes") << test << QByteArray("misbehave") << QByteArray("0") << 0 << true << "";
        QTest::newRow("abort") << test << QByteArray("misbehave") << QByteArray("1") << 0 << false << "crashed \\(signal 6\\)";
        QTest::newRow("segmentation fault") << test << QByteArray("misbehave") << QByteArray("2") << 0 << false
                                            << "crashed \\(signal 11\\)";
        // glibc aborts; AddressSanitizer reports and exits with status 1.
        QTest::newRow("double free") << test << QByteArray("misbehave") << QByteArray("6") << 0 << false
                                     << "crashed \\(signal 6\\)|ended without an answer \\(exit status 1\\)";
        QTest::newRow("exception") << test << QByteArray("misbehave") << QByteArray("3") << 0 << false << "failed \\(bad IFO\\)";
        QTest::newRow("exits") << test << QByteArray("misbehave") << QByteArray("4") << 0 << false
                               << "ended without an answer \\(exit status 3\\)";
        QTest::newRow("hangs") << test << QByteArray("misbehave") << QByteArray("5") << 300 << false << "timed out after 0.3 s";
        QTest::newRow("a call corvala-mux does not have") << mux << QByteArray("no-such-call") << QByteArray() << 0 << false
                                                          << "failed \\(no call named no-such-call\\)";
        QTest::newRow("a helper that is not there") << test + "-gone" << QByteArray("misbehave") << QByteArray("0") << 0 << false
                                                    << "could not start " + QRegularExpression::escape(test + "-gone")
                                                           + " \\(No such file or directory\\)";
    }

    void isolatedCall()
    {
        QFETCH(QString, helper);
        QFETCH(QByteArray, call);
        QFETCH(QByteArray, request);
        QFETCH(int, timeoutMs);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        const Result<QByteArray> r = runIsolated(helper, IsolatedCall{call, request, timeoutMs, {}, -1});
        QCOMPARE(r.ok(), ok);
        QVERIFY2(QRegularExpression("^(" + error + ")$").match(r.error()).hasMatch(), qPrintable(r.error()));
        if (ok) {
            QByteArray big(3 * 1024 * 1024 + 7, 'x'); // more than a pipe holds
            big[5] = '\0';
            QCOMPARE(*r, big);
        }
    }

    // The helper starts clean whatever the caller holds: no descriptor but standard error, the answer
    // pipe and the shared file when there is one; no signal blocked or ignored.
    void isolatedCallStartsClean_data()
    {
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("state");
        QTest::newRow("no shared file") << false << "fds 0 1 2 3; blocked none; ignored none";
        QTest::newRow("a shared file") << true << "fds 0 1 2 3 4; blocked none; ignored none";
    }

    void isolatedCallStartsClean()
    {
        QFETCH(bool, shared);
        QFETCH(QString, state);
        const UniqueFd inherited(::open("/dev/null", O_RDONLY)); // no O_CLOEXEC
        const UniqueFd memory(::memfd_create("shared", 0));
        QVERIFY(inherited.valid() && memory.valid());
        sigset_t usr1, before;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        QCOMPARE(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
        const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
        const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER),
                                                 IsolatedCall{"start-state", {}, 10000, {}, shared ? memory.get() : -1});
        std::signal(SIGPIPE, oldPipe);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        QVERIFY2(r.ok(), qPrintable(r.error()));
        QCOMPARE(QString::fromLatin1(*r), state);
    }

    // The shared file is the caller's own: what the helper writes there, the caller reads.
    void isolatedCallSharesAFile()
    {
        const UniqueFd memory(::memfd_create("shared", MFD_CLOEXEC));
        QVERIFY(memory.valid());
        const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER),
                                                 IsolatedCall{"write-shared", "played 7 of 9", 10000, {}, memory.get()});
        QVERIFY2(r.ok(), qPrintable(r.error()));
        char seen[32] = {};
        QCOMPARE(::pread(memory.get(), seen, sizeof seen, 0), ssize_t(13));
        QCOMPARE(QByteArray(seen), QByteArray("played 7 of 9"));
    }

    // A helper started by anyone but the caller its arguments name ends at once, answering no one.
    void aHelperOfAnotherCallerEnds()
    {
        QProcess helper;
        helper.start(corvala::test::muxProgram(), {kIsolatedCallSwitch, kIfoFactsCall, "1"});
        helper.closeWriteChannel();
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 120);
    }

    // A helper started while another thread allocates starts as a new program: it holds no lock that
    // the other thread held, so no call waits for ever.
    void isolatedCallWhileAnotherThreadAllocates()
    {
        std::atomic<bool> stop{false};
        std::thread churn([&] {
            // Blocks of many sizes, so that the thread's caches keep going back to the shared allocator.
            for (int round = 0; !stop.load(); ++round) {
                std::vector<std::unique_ptr<char[]>> v;
                for (int i = 0; i < 512; ++i)
                    v.emplace_back(new char[size_t(16 + (i * 7919 + round) % 65536)]);
            }
        });
        int answered = 0, hung = 0;
        for (int i = 0; i < 200; ++i) {
            const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER), IsolatedCall{"allocate", {}, 20000, {}, -1});
            answered += r.ok() && *r == "yyy";
            hung += !r.ok() && r.error().contains(QLatin1String("timed out"));
        }
        stop = true;
        churn.join();
        QCOMPARE(hung, 0);
        QCOMPARE(answered, 200);
    }
};

QTEST_MAIN(TestMuxIsolatedCall)
#include "test_mux_isolated_call.moc"
