// SPDX-License-Identifier: GPL-3.0-or-later
#include "about/readme.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zfm {

namespace {

// Starts `path url` through a watcher process that waits for it and writes
// its exit status, one byte, into a pipe read here. The watcher leads a
// session of its own; when this program ends first, the pipe just closes.
bool startWatched(const QByteArray &path, const QByteArray &arg, const std::function<void(int)> &failed)
{
    // Everything the new processes use is made before they exist: a child of
    // a process with threads may only call what is safe in a signal handler.
    std::array<char *, 3> argv{const_cast<char *>(path.constData()), const_cast<char *>(arg.constData()), nullptr};
    // Close-on-exec keeps both ends out of the program started below. A viewer holding the write
    // end would keep the pipe open, and the end of a watcher that wrote nothing would go unseen.
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0)
        return false;
    const pid_t watcher = ::fork();
    if (watcher < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (watcher == 0) {
        ::setsid();
        const pid_t opener = ::fork();
        if (opener == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Stands when the second fork fails, so that this reads the same as a failed exec.
        unsigned char code = 127;
        int status = 0;
        if (opener > 0) {
            while (::waitpid(opener, &status, 0) < 0 && errno == EINTR) {}
            // A signal is told as a shell tells it: killed by signal 9 gives 137.
            code = static_cast<unsigned char>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        [[maybe_unused]] const ssize_t told = ::write(fds[1], &code, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    // Needs the event loop of the application object, which owns the notifier.
    auto *notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, fd = fds[0], watcher, failed] {
        unsigned char code = 0;
        ssize_t n = 0;
        do {
            n = ::read(fd, &code, 1);
        } while (n < 0 && errno == EINTR);
        // Off before the descriptor is closed, since its number may be used again at once. The
        // notifier is in the middle of its own signal, so it is deleted later.
        notifier->setEnabled(false);
        notifier->deleteLater();
        ::close(fd);
        while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {   // it ends as it has written
        }
        // One byte of 0 is success. A pipe closed without a byte gives -1, any other byte is
        // passed on as it is.
        if (n != 1 || code != 0)
            failed(n == 1 ? code : -1);
    });
    // True says that the watcher runs, no more: even a failed exec is told later, as status 127
    // through `failed`.
    return true;
}

}   // namespace

DocumentOpener desktopOpener(const QString &program)
{
    return [program](const QUrl &url, const std::function<void(int)> &failed) {
        const QString path = QStandardPaths::findExecutable(program);
        // Without an application object there is nothing to own the notifier or deliver its
        // signal.
        if (path.isEmpty() || !QCoreApplication::instance())
            return QDesktopServices::openUrl(url);
        // A local file goes as a plain path in the file system's encoding, anything else as an
        // encoded URL.
        return startWatched(QFile::encodeName(path),
                            url.isLocalFile() ? QFile::encodeName(url.toLocalFile()) : url.toEncoded(), failed);
    };
}

QStringList readmeFolders()
{
    const QString program = QCoreApplication::applicationDirPath();
    // From /usr/bin the second folder is /usr/share/zindrelfilemaker.
    return {program, QDir::cleanPath(program + QStringLiteral("/../share/zindrelfilemaker")), QDir::currentPath()};
}

std::optional<QUrl> readmeUrl(const QStringList &folders)
{
    for (const QString &folder : folders) {
        const QFileInfo file(QDir(folder).filePath(QStringLiteral("Readme.txt")));
        // A folder that happens to be called Readme.txt is passed over.
        if (file.isFile())
            return QUrl::fromLocalFile(file.absoluteFilePath());
    }
    return std::nullopt;
}

void openReadme(const DocumentOpener &opener, const std::function<void(const QString &)> &trouble,
                const QStringList &folders)
{
    // `trouble` is told at once when there is no file or no opener, or later through the callback.
    // That one copies the path and `trouble`, because it may run long after this call has
    // returned.
    const std::optional<QUrl> url = readmeUrl(folders);
    if (!url)
        trouble(QStringLiteral("Readme.txt was not found in %1.").arg(folders.join(QStringLiteral(", "))));
    else if (!opener(*url, [trouble, path = url->toLocalFile()](int status) {
                 trouble(QStringLiteral("The program that shows text files could not open the read-me (it ended "
                                        "with status %1). It is %2; open it with any text editor.")
                             .arg(status)
                             .arg(path));
             }))
        trouble(QStringLiteral("No program to show text files could open the read-me. It is %1; open it with "
                               "any text editor.")
                    .arg(url->toLocalFile()));
}

}   // namespace zfm
