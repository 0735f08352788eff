// SPDX-License-Identifier: GPL-3.0-or-later
// Check drive: whether the drive behind a folder holds what it claims. Its
// free space is filled with stamped files, every file is read back past the
// cache, and the verdict is said in one sentence, with the rates, the curve
// of both and what was found. A window of its own, opened from the result
// list's menu; the main window is not changed by it.
#pragma once

#include "app/dialogs.h"
#include "app/folderpicker.h"
#include "jobs/drivecheck.h"
#include "jobs/jobthread.h"
#include "jobs/progress.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineSeries;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;
class QValueAxis;

namespace zfm {

class CheckWindow : public QWidget {
    Q_OBJECT
public:
    CheckWindow(const QString &folder, Dialogs dialogs, QWidget *parent = nullptr);
    ~CheckWindow() override;

    QString folder() const { return m_folder; }
    void setFolder(const QString &folder);
    bool running() const { return m_running; }
    // The verdict in one sentence, empty until a check has ended.
    QString verdict() const;
    // The verdict and its table as text (what Copy copies).
    QString verdictText() const;

    // Its buttons' commands.
    void start();
    void stop();
    void changeFolder();
    void saveReport();
    void copyVerdict();

signals:
    void finished();
    // From the check's thread: events wait to be shown.
    void jobEventsWaiting();

private:
    void showPlan();
    void run();   // one check, its plan shown and answered
    void showProgress();
    void showEvents(const std::vector<JobEvent> &events);
    void ended();
    void showVerdict(const CheckOutcome &o);
    void addRow(const QString &what, const QString &value);

    Dialogs m_dialogs;
    QString m_folder;
    std::optional<CheckPlan> m_plan;
    std::unique_ptr<DriveCheck> m_check;
    bool m_running = false;   // from Start until the window has shown the end
    std::atomic<bool> m_deleteAfter = true;
    CheckOutcome m_outcome;
    std::optional<DeleteResult> m_deleted;
    std::uint64_t m_planned = 0;   // bytes the fill means to write
    double m_writtenGiB = 0, m_readGiB = 0, m_maxRate = 0;

    QLabel *m_folderLabel = nullptr;
    QPushButton *m_change = nullptr;
    QLabel *m_drive = nullptr;
    QLabel *m_planLabel = nullptr;
    QPushButton *m_start = nullptr;
    QPushButton *m_stopButton = nullptr;
    QProgressBar *m_writeBar = nullptr;
    QProgressBar *m_readBar = nullptr;
    QLabel *m_status = nullptr;
    QLineSeries *m_writeCurve = nullptr;
    QLineSeries *m_readCurve = nullptr;
    QValueAxis *m_xAxis = nullptr;
    QValueAxis *m_yAxis = nullptr;
    QLabel *m_verdict = nullptr;
    QTableWidget *m_table = nullptr;
    QCheckBox *m_deleteBox = nullptr;
    QCheckBox *m_repeatBox = nullptr;
    unsigned m_pass = 0;   // with Repeat until it fails: the check's pass, from 1
    QPushButton *m_save = nullptr;
    QPushButton *m_copy = nullptr;
    QTimer *m_timer = nullptr;   // the bars, while the check runs
    Lane m_progress{QStringLiteral("check")};   // the writing, then the reading back
    bool m_progressReads = false;
    NoSettings m_noSettings;   // DriveCheck gives its jobs their own
    // Last: it ends and waits for a running check before the rest goes.
    JobThread m_jobs;
};

}   // namespace zfm
