#include "models/client_failure.h"

namespace quorvel {

namespace {
const QString ordinaryPrefix = QStringLiteral("Exception: ");
}

QString ClientFailure::text() const {
    return isInternal() ? message_ : ordinaryPrefix + message_;
}

} // namespace quorvel
