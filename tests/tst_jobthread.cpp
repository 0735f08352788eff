// SPDX-License-Identifier: GPL-3.0-or-later
// The seam between a running job and its front end: events out in order,
// commands in at event points, the job held only while the picker is open
// or a message box waits, its own stop, End within a wait, one job at a time.
#include "jobs/jobthread.h"

#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace zfm;

namespace {

// A one-shot signal between the test and the job's thread.
class Latch {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_wake.notify_all();
    }
    bool wait(std::chrono::milliseconds within = std::chrono::seconds(60))
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, within, [&] { return m_open; });
    }
    bool isOpen()
    {
        std::lock_guard lock(m_mutex);
        return m_open;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_open = false;
};

// A plain front end: its settings, and what it was shown and asked to do.
struct Front : JobSettings {
    QString folderNow = QStringLiteral("/a");
    DataKind dataNow = DataKind::Zero;
    std::vector<JobEvent> shown;
    std::vector<std::thread::id> actedOn;   // the thread each command was carried out on
    std::atomic<int> wakes = 0;

    Job job() const override { return Job::Make; }
    JobSizes sizes() const override { return {}; }
    QString folder() const override { return folderNow; }
    DataKind data() const override { return dataNow; }

    JobThread::FrontEnd frontEnd()
    {
        return {*this, [this](const std::vector<JobEvent> &e) { shown.insert(shown.end(), e.begin(), e.end()); },
                [this] { ++wakes; }, [this](const JobCommand &) { actedOn.push_back(std::this_thread::get_id()); }};
    }
};

// What the front end was shown, as the files of FileDone events.
std::vector<std::uint64_t> filesShown(const Front &f)
{
    std::vector<std::uint64_t> out;
    for (const JobEvent &e : f.shown)
        if (const auto *d = std::get_if<ev::FileDone>(&e))
            out.push_back(d->record.file);
    return out;
}

FileRecord file(std::uint64_t n)
{
    FileRecord r;
    r.file = n;
    return r;
}

// Drains until the job has ended and all it told is shown.
void finish(JobThread &t)
{
    t.join();
    t.drain();
}

}   // namespace

class TstJobThread : public QObject {
    Q_OBJECT
private slots:
    void eventsInOrder();
    void commandsAtEventPoints();
    void stopBeforeTheJobBegins();
    void heldWhileThePickerIsOpen();
    void heldUntilTheMessageIsAnswered();
    void endWithinAWait();
    void oneJobAtATime();
    void endShownAfterTheLastEvent();
};

void TstJobThread::eventsInOrder()
{
    // Many events, shown in the order they came; the front end is woken once
    // for each stretch it has not taken yet, never for each event.
    Front f;
    JobThread t(f.frontEnd());
    QVERIFY(t.start([&](const StopToken &) {
        t.post(ev::Begun{});
        for (std::uint64_t i = 1; i <= 5000; ++i)
            t.post(ev::FileDone{file(i)});
        t.post(ev::Ended{});
    }));
    finish(t);
    const std::vector<std::uint64_t> files = filesShown(f);
    QCOMPARE(files.size(), std::size_t(5000));
    for (std::size_t i = 0; i < files.size(); ++i)
        QCOMPARE(files[i], std::uint64_t(i + 1));
    QVERIFY(std::holds_alternative<ev::Begun>(f.shown.front()));
    QVERIFY(std::holds_alternative<ev::Ended>(f.shown.back()));
    QCOMPARE(f.wakes.load(), 1);   // nothing was taken until the end
}

void TstJobThread::commandsAtEventPoints()
{
    // Commands wait for the job's next event point: the settings it reads
    // change there, not before, and Del Files and RndData are carried out
    // there, on the job's thread. What came as the job ended is carried
    // out on the front end's.
    Front f;
    JobThread t(f.frontEnd());
    Latch sent, readBefore;
    QString before, after;
    DataKind dataAfter = DataKind::Zero;
    bool goOn = false;
    std::thread::id jobThread;
    QVERIFY(t.start([&](const StopToken &) {
        jobThread = std::this_thread::get_id();
        readBefore.open();
        sent.wait();
        before = t.settings().folder();   // the commands came, but no event point since
        goOn = t.eventPoint();
        after = t.settings().folder();
        dataAfter = t.settings().data();
    }));
    QVERIFY(readBefore.wait());
    f.folderNow = QStringLiteral("/b");   // the window's own caption changes at once
    t.send(cmd::SetFolder{QStringLiteral("/b")});
    t.send(cmd::SetData{DataKind::Random});
    t.send(cmd::DelFiles{});
    sent.open();
    finish(t);
    QVERIFY(goOn);
    QCOMPARE(before, QStringLiteral("/a"));
    QCOMPARE(after, QStringLiteral("/b"));
    QCOMPARE(int(dataAfter), int(DataKind::Random));
    QCOMPARE(f.actedOn, (std::vector<std::thread::id>{jobThread, jobThread}));

    // A command no event point took: on the front end's thread, after the job.
    Latch ending;
    QVERIFY(t.start([&](const StopToken &) { ending.wait(); }));
    t.send(cmd::DelFiles{});
    ending.open();
    finish(t);
    QCOMPARE(f.actedOn.size(), std::size_t(3));
    QCOMPARE(f.actedOn.back(), std::this_thread::get_id());
    // No job: at once.
    t.send(cmd::DelFiles{});
    QCOMPARE(f.actedOn.size(), std::size_t(4));
}

void TstJobThread::stopBeforeTheJobBegins()
{
    // A Stop that comes before the job has looked is its own, and is kept;
    // a Stop while no job runs does nothing to the next one.
    Front f;
    JobThread t(f.frontEnd());
    Latch go;
    bool seen = false;
    QVERIFY(t.start([&](const StopToken &stop) {
        go.wait();
        seen = stop.requested();
    }));
    t.stop();
    go.open();
    finish(t);
    QVERIFY(seen);
    QVERIFY(t.stopRequested());
    t.stop();   // idle
    bool next = true;
    QVERIFY(t.start([&](const StopToken &stop) { next = stop.requested(); }));
    finish(t);
    QVERIFY(!next);
}

void TstJobThread::heldWhileThePickerIsOpen()
{
    // The picker opened while the job runs: the job waits at its next event
    // point until it closes, then reads the folder chosen.
    Front f;
    JobThread t(f.frontEnd());
    Latch opened, past;
    QString folder;
    bool goOn = false;
    QVERIFY(t.start([&](const StopToken &) {
        opened.wait();
        goOn = t.eventPoint();
        folder = t.settings().folder();
        past.open();
    }));
    t.send(cmd::Hold{});
    opened.open();
    QVERIFY(!past.wait(std::chrono::milliseconds(200)));   // held
    t.send(cmd::SetFolder{QStringLiteral("/chosen")});
    t.send(cmd::Release{});
    QVERIFY(past.wait());
    finish(t);
    QVERIFY(goOn);
    QCOMPARE(folder, QStringLiteral("/chosen"));
}

void TstJobThread::heldUntilTheMessageIsAnswered()
{
    // After a message box the job waits until the front end has shown it;
    // what comes after it is told only then, so it never shows first.
    Front f;
    JobThread t(f.frontEnd());
    Latch answered;
    QVERIFY(t.start([&](const StopToken &) {
        t.post(ev::FileDone{file(1)});
        t.post(ev::Failure{QStringLiteral("Cannot write")});   // returns once it is answered
        answered.open();
        t.post(ev::Ended{});
    }));
    QVERIFY(!answered.wait(std::chrono::milliseconds(200)));
    while (!answered.isOpen()) {
        t.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    finish(t);
    QCOMPARE(f.shown.size(), std::size_t(3));
    QVERIFY(std::holds_alternative<ev::Failure>(f.shown[1]));
    QVERIFY(std::holds_alternative<ev::Ended>(f.shown[2]));
}

void TstJobThread::endWithinAWait()
{
    // End while the job waits for a slow drive (in steps), and while it is
    // held by the picker: it ends there, and its event point says so.
    for (const bool held : {false, true}) {
        Front f;
        JobThread t(f.frontEnd());
        Latch waiting, holdSent;
        bool point = true;
        QVERIFY(t.start([&](const StopToken &stop) {
            waiting.open();
            if (held) {
                holdSent.wait();
                point = t.eventPoint();   // held until End
                return;
            }
            while (!t.ending() && !stop.requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));   // a step of the drive
            point = t.eventPoint();
        }));
        QVERIFY(waiting.wait());
        if (held) {
            t.send(cmd::Hold{});
            holdSent.open();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));   // most likely held by now
        }
        t.end();
        finish(t);
        QVERIFY(!point);
        QVERIFY(!t.start([](const StopToken &) {}));   // nothing starts after End
    }
}

void TstJobThread::oneJobAtATime()
{
    // A second Make while one runs is ignored.
    Front f;
    JobThread t(f.frontEnd());
    Latch go;
    int runs = 0;
    QVERIFY(t.start([&](const StopToken &) {
        go.wait();
        ++runs;
    }));
    QVERIFY(t.busy());
    QVERIFY(!t.start([&](const StopToken &) { ++runs; }));
    go.open();
    finish(t);
    QCOMPARE(runs, 1);
    QVERIFY(!t.busy());
}

void TstJobThread::endShownAfterTheLastEvent()
{
    // A front end that asks for the job's end is told it once, on its own
    // thread, after every event the job told; woken for it when nothing else
    // was waiting to be shown.
    for (const int events : {0, 3}) {
        Front f;
        JobThread::FrontEnd front = f.frontEnd();
        std::vector<std::size_t> endedAfter;
        front.ended = [&] { endedAfter.push_back(f.shown.size()); };
        JobThread t(front);
        QVERIFY(t.start([&](const StopToken &) {
            for (int i = 1; i <= events; ++i)
                t.post(ev::FileDone{file(std::uint64_t(i))});
        }));
        t.join();
        QCOMPARE(f.wakes.load(), 1);
        QVERIFY(endedAfter.empty());   // not before the front end drains
        t.drain();
        t.drain();
        QCOMPARE(endedAfter, std::vector<std::size_t>{std::size_t(events)});
    }
}

QTEST_APPLESS_MAIN(TstJobThread)
#include "tst_jobthread.moc"
