// SPDX-License-Identifier: GPL-3.0-or-later
// The About window: the program's name, file name, version and what it does.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace zfm {

class Form2 : public QWidget {
    Q_OBJECT
public:
    // A fixed tool window owned by `owner`; it goes away when closed.
    explicit Form2(QWidget *owner);

    void showCentredOver(QWidget *owner);

    // "<file name>.EXE" for the running program.
    static QString programFileCaption();
    static QString versionCaption();

private:
    void load();

    // The controls, by their design names (each is also its objectName).
    QPushButton *Command1;
    QLabel *Label4, *Label3_1, *Label3_0, *Label1_1, *Label1_0;
};

}   // namespace zfm
