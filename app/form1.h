// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: every setting, button, label and the result list. The
// jobs read their settings from it and tell it what they do; it turns that
// into its designed captions and colours.
#pragma once

#include "about/form2.h"
#include "about/readme.h"
#include "app/folderpicker.h"
#include "app/jobrunner.h"
#include "app/speedgraph.h"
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
    std::function<void(QWidget *owner, const QString &text)> messageBox;
    FolderDialog folderDialog;
    DocumentOpener openDocument;
    // Asks where to save: the chosen file, or nothing on cancel.
    std::function<std::optional<QString>(QWidget *owner, const QString &suggested)> saveDialog;
    GraphSeams graph;   // the speed graph's dialogs
    MakerSeams job;
    // Ends the program at once: End or the close box while a job runs,
    // maybe in the middle of a chunk the drive takes its time over.
    std::function<void()> quitNow;

    static WindowSeams system();
};

class Form1 : public QMainWindow, public JobSettings, public JobView {
    Q_OBJECT
public:
    explicit Form1(WindowSeams seams, QWidget *parent = nullptr);
    ~Form1() override;

    WriteBuffer &buffer() { return m_maker.buffer(); }
    bool stopRequested() const { return m_maker.stopRequested(); }
    Form2 *aboutWindow() const { return m_about; }
    SpeedGraph *speedGraph() const { return m_graph; }
    const RecordLog &records() const { return m_log; }

    // JobSettings: read from the boxes by the window's own rules.
    Job job() const override;
    JobSizes sizes() const override;
    QString folder() const override;
    DataKind data() const override;

    // JobView: the jobs' events as the window's captions and colours.
    void jobBegun() override;
    void jobEnded(const JobRecord &r) override;
    void fileDone(const FileRecord &r) override;
    void jobStarted(const JobStart &r) override;
    void chunkDone(const ChunkRecord &r) override;
    void jobDone(const JobRecord &r) override;
    void flipped() override;
    void fileProgressShown(bool shown) override;
    void chunkWritten(std::uint64_t chunk) override;
    void numberedFile(std::uint64_t i, double count) override;
    void numberedDone(double count) override;
    void pieceWritten(std::uint64_t pass, double eachHolds) override;
    void fillPlanned(const std::optional<FillPlan> &plan) override;
    void fillStarted() override;
    void fillStep(std::uint64_t filesComplete) override;
    void processEvents() override;
    bool closing() const override { return m_closing; }
    void failure(const QString &text) override;
    void refusal(const Refusal &r) override;
    void sizeOver(double needed, std::uint64_t free) override;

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
    void openReadMe();
    void end();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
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
    void keepCaptionsClear(QWidget *container);
    void load();

    double clientHeightTwips() const;   // 0 while minimized
    int unitIndex() const;
    void fillDiskClicked();
    void fragmentClicked();
    void unitClicked(int i);
    void sizeTextChanged();
    void countTotal();
    void writeText(QLineEdit *box, const QString &text);

    const WindowSeams m_seams;
    RecordLog m_log;   // the last job's records
    JobRunner m_runner{*this, *this};   // the jobs' thread
    Maker m_maker;
    QMenu *m_listMenu = nullptr;
    QAction *m_copy = nullptr, *m_saveCsv = nullptr, *m_graphItem = nullptr;
    QPointer<SpeedGraph> m_graph;
    // Text2 as a job last set it, put into the box (and through its rules)
    // before the window next reacts or shows anything.
    std::optional<QString> m_pendingCount;
    void setCount(const QString &text);
    void applyPendingCount();
    void message(const QString &text);
    QPointer<Form2> m_about;
    bool m_closing = false;
};

}   // namespace zfm
