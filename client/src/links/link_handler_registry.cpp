#include "links/link_handler_registry.h"

#include <QDir>

namespace quorvel {

namespace {

const QString quote = QStringLiteral("\"");
const QString linkArgument = QStringLiteral(" \"%1\"");
// The first icon resource of the program.
const QString firstIcon = QStringLiteral(",0");

QString quoted(const QString& program) {
    return quote + QDir::toNativeSeparators(program) + quote;
}

} // namespace

QString openCommandFor(const QString& program) {
    return quoted(program) + linkArgument;
}

QString defaultIconFor(const QString& program) {
    return quoted(program) + firstIcon;
}

QString programOfOpenCommand(const QString& command) {
    const QString text = command.trimmed();
    if (text.startsWith(quote)) {
        const qsizetype end = text.indexOf(quote, 1);
        return end < 0 ? QString() : text.mid(1, end - 1);
    }
    return text.section(u' ', 0, 0);
}

bool isSameProgram(const QString& first, const QString& second) {
    // The paths are Windows' own, whatever system reads them.
    const auto normal = [](QString path) { return QDir::cleanPath(path.replace(u'\\', u'/')); };
    return !first.isEmpty() && normal(first).compare(normal(second), Qt::CaseInsensitive) == 0;
}

} // namespace quorvel
