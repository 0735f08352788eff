// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: every setting, button, label and the result list. The
// jobs read their settings from it and tell it what they do; it turns that
// into its designed captions and colours.
#pragma once

#include "about/form2.h"
#include "about/readme.h"
#include "app/checkwindow.h"
#include "app/dialogs.h"
#include "app/folderpicker.h"
#include "app/speedgraph.h"
#include "app/speedwindow.h"
#include "app/windowtexts.h"
#include "jobs/jobthread.h"
#include "jobs/jobview.h"
#include "jobs/maker.h"
#include "jobs/recordlog.h"
#include "jobs/settings.h"
#include "version.h"

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <optional>

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;
class QScrollBar;

namespace zfm {

class ClickLabel;
class ShapeWidget;

inline const QString kAppTitle = QStringLiteral(ZFM_NAME);

// What the window asks of the world: its dialogs, the desktop's document
// opener, and the jobs' free-space and clock readings. system() gives the
// real ones; tests hand in answers that never block on a modal window.
struct WindowSeams {
    Dialogs dialogs;   // this window's, the speed graph's and Check drive's
    MakerSeams job;
    // Ends the program: End or the close box while a job runs, which then
    // ends within a step of the drive.
    std::function<void()> quitNow;

    static WindowSeams system();
};

class Form1 : public QMainWindow, public JobSettings {
    Q_OBJECT
public:
    explicit Form1(WindowSeams seams, QWidget *parent = nullptr);
    ~Form1() override;

    // JobSettings: read from the boxes by the window's own rules.
    Job job() const override;
    JobSizes sizes() const override;
    QString folder() const override;
    DataKind data() const override;

    // The list-height rule for a client area of that height in twips.
    void applyListHeight(double clientHeightTwips);

    // Commands, as the buttons and menu items run them.
    void make();
    void stop();
    void delFiles();
    void pickFolder();
    void showAbout();
    // The result list's context menu and its commands.
    QMenu *listMenu();
    void copyLines();
    void saveCsv();
    void showSpeedGraph();
    void showCheckWindow();
    void showSpeedWindow();
    void openReadMe();
    void end();

signals:
    // From the job's thread: events wait to be shown.
    void jobEventsWaiting();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // What the tests look at, through a class of their own.
    friend class Form1Inspection;
    WriteBuffer &buffer() { return m_maker.buffer(); }
    bool stopRequested() const { return m_jobs.stopRequested(); }
    // Whether a job runs. Make returns as soon as it has started.
    bool busy() const { return m_jobs.busy(); }
    // Shows at once what the job has told (the window does it as the job
    // tells it).
    void showJobEvents() { m_jobs.drain(); }
    bool closing() const { return m_closing; }
    Form2 *aboutWindow() const { return m_about; }
    SpeedGraph *speedGraph() const { return m_graph; }
    CheckWindow *checkWindow() const { return m_check; }
    SpeedWindow *speedWindow() const { return m_speed; }
    const RecordLog &records() const { return m_log; }

    // The controls, by their design names (each is also its objectName).
    QListWidget *List1;
    QPushButton *Command1, *Command2, *Command3;
    QCheckBox *Check1, *Check2, *checkRndm;
    QFrame *Frame1, *Frame2;
    QLabel *Label7_0, *Label7_1, *Labelcomp, *Label6, *Label5, *Label4, *FillD, *Count4G, *LabelFree, *LabelTime;
    ClickLabel *LabelPath;
    ShapeWidget *Shape1;
    QRadioButton *Option1[4];
    QScrollBar *HScroll1, *HScroll2, *HScroll3;
    QLineEdit *Text1, *Text2, *Text3;
    QLabel *Label1, *Label2, *LabelFsize, *Label3, *LabelT, *LabelTs, *Label8;
    QAction *mnMake, *mnDel, *mnEnd, *mnReadMe, *mnAbout;

    void buildDesign();
    void buildMenu();
    void buildListActions();
    void connectRules();
    void nameForScreenReaders();
    static void keepCaptionsClear(QWidget *container);
    void load();

    double clientHeightTwips() const;   // 0 while minimized
    int unitIndex() const;
    void fillDiskClicked();
    void fragmentClicked();
    void unitClicked(int i);
    void sizeTextChanged();
    void countTotal();
    void writeText(QLineEdit *box, const QString &text);

    // The job's events as the window's captions, colours, list lines and
    // records; a message box.
    void showEvents(const std::vector<JobEvent> &events);
    void showFace(unsigned parts);
    void keepRecord(const JobEvent &e);
    void keepInHistory();
    // Del Files and RndData, carried out where the job runs.
    void act(const JobCommand &c);

    const WindowSeams m_seams;
    RecordLog m_log;   // the last job's records
    window::JobFace m_face;   // what the jobs' events set
    JobThread m_jobs;   // the jobs' thread, and the inbox it takes the window's commands from
    Maker m_maker;
    QWidget *m_units = nullptr;   // byte, Kbyte and Mbyte, as one group
    QMenu *m_listMenu = nullptr;
    QAction *m_copy = nullptr, *m_saveCsv = nullptr, *m_graphItem = nullptr;
    QPointer<SpeedGraph> m_graph;
    QPointer<CheckWindow> m_check;
    QAction *m_checkItem = nullptr;
    QPointer<SpeedWindow> m_speed;
    QAction *m_speedItem = nullptr;
    void message(const QString &text);
    // Where a save starts: where the last one went, else the target folder.
    QString saveFolder() const;
    QString m_lastSaveFolder;
    QPointer<Form2> m_about;
    bool m_closing = false;
    bool m_historyWarned = false;   // a history that cannot be written is said once
};

}   // namespace zfm
