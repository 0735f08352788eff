// SPDX-License-Identifier: GPL-3.0-or-later
// zfm run as a user runs it, for the tests that include this: the built
// program (ZFM_PROGRAM), its exit status, what it printed and its records.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace zfm::test {

struct Run {
    int code = -1;
    QString out, err;
    QStringList lines() const { return out.split(u'\n', Qt::SkipEmptyParts); }
};

inline QStringList withFolder(QStringList args, const QString &dir)
{
    for (QString &a : args)
        a.replace(QStringLiteral("DIR"), dir);
    return args;
}

// Waits for a started program and takes what it printed.
inline Run finished(QProcess &p)
{
    Run r;
    if (!p.waitForFinished(300000)) {
        p.kill();
        p.waitForFinished();
        r.err = p.program() + QStringLiteral(" did not finish");
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

inline Run runZfm(const QStringList &args, const QString &workingDir = QString())
{
    QProcess p;
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    p.start(QStringLiteral(ZFM_PROGRAM), args);
    return finished(p);
}

// zfm run by bash, for redirections a QProcess cannot make; ZFM names it.
inline Run runShell(const QString &line)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZFM"), QStringLiteral(ZFM_PROGRAM));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("bash"), {QStringLiteral("-c"), line});
    return finished(p);
}

inline QList<QJsonObject> records(const Run &r)
{
    QList<QJsonObject> out;
    for (const QString &line : r.lines()) {
        QJsonParseError e{};
        const QJsonDocument d = QJsonDocument::fromJson(line.toUtf8(), &e);
        if (e.error != QJsonParseError::NoError || !d.isObject())
            qWarning("not a JSON object: %s", qPrintable(line));
        out << d.object();
    }
    return out;
}

inline QList<QJsonObject> ofKind(const QList<QJsonObject> &all, const QString &kind)
{
    QList<QJsonObject> out;
    for (const QJsonObject &o : all)
        if (o.value("record").toString() == kind)
            out << o;
    return out;
}

}   // namespace zfm::test
