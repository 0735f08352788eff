#include "testfs.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

namespace zfm::test {

TmpfsMount::TmpfsMount(std::uint64_t bytes, const QString &options)
{
    if (!m_dir.isValid()) {
        m_why = QStringLiteral("no temporary folder");
        return;
    }
    QString opts = QStringLiteral("size=%1,mode=0777").arg(bytes);
    if (!options.isEmpty())
        opts += u',' + options;
    const QByteArray target = m_dir.path().toUtf8();
    const QByteArray o = opts.toUtf8();
    if (::mount("zfmtest", target.constData(), "tmpfs", 0, o.constData()) == 0) {
        m_mounted = true;
    } else {
        m_why = QStringLiteral("cannot mount a %1-byte tmpfs here (%2): run the tests as root or "
                               "under `unshare -rm`, which the test runner does when it can")
                    .arg(bytes)
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
}

TmpfsMount::~TmpfsMount()
{
    if (m_mounted)
        ::umount2(m_dir.path().toUtf8().constData(), MNT_DETACH);
}

std::int64_t fileSize(const QString &path)
{
    struct stat st {};
    if (::lstat(path.toUtf8().constData(), &st) != 0)
        return -1;
    return st.st_size;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool allZero(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    while (!f.atEnd()) {
        const QByteArray chunk = f.read(1 << 20);
        for (char c : chunk)
            if (c != 0)
                return false;
    }
    return true;
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
}

QStringList entries(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

} // namespace zfm::test
