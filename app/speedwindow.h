// SPDX-License-Identifier: GPL-3.0-or-later
// Speed test: how fast the drive behind a folder reads and writes, as the
// disk-mark tools time it (one cell a test, read and write), and whether a
// card meets the class marks printed on it, in one sentence. A window of its
// own, opened from the result list's menu; the main window is not changed
// by it.
#pragma once

#include "app/dialogs.h"
#include "jobs/jobthread.h"
#include "jobs/speed.h"

#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace zfm {

class SpeedWindow : public QWidget {
    Q_OBJECT
public:
    SpeedWindow(const QString &folder, Dialogs dialogs, QWidget *parent = nullptr);
    ~SpeedWindow() override;

    QString folder() const { return m_folder; }
    void setFolder(const QString &folder);
    bool running() const { return m_running; }
    // The class verdict in one sentence, empty until a run has ended.
    QString verdict() const;
    // The table and the verdict as text (what Copy copies).
    QString resultText() const;

    // Its buttons' commands.
    void start();
    void stop();
    void saveReport();
    void copyResult();

signals:
    void finished();
    // From the test's thread: events wait to be shown.
    void jobEventsWaiting();

private:
    void showEvents(const std::vector<JobEvent> &events);
    void ended();
    void keepInHistory();
    int rowOf(const QString &test);

    Dialogs m_dialogs;
    QString m_folder;
    bool m_running = false;
    SpeedOptions m_options;
    std::optional<RunRecord> m_run;
    std::vector<SpeedTestRecord> m_tests;
    std::optional<SpeedRecord> m_outcome;
    QString m_historyNote;   // why the last test is not in the history, or empty
    QStringList m_failures;

    QLabel *m_folderLabel = nullptr, *m_fileLine = nullptr, *m_verdict = nullptr, *m_status = nullptr;
    QSpinBox *m_size = nullptr, *m_seconds = nullptr;
    QLineEdit *m_marks = nullptr;
    QPushButton *m_start = nullptr, *m_stopButton = nullptr, *m_copy = nullptr, *m_save = nullptr;
    QTableWidget *m_table = nullptr;

    NoSettings m_noSettings;   // the test takes its own
    JobThread m_jobs;   // last: its thread ends before the fields it shows into go
};

}   // namespace zfm
