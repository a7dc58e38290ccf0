#pragma once

// A JSON object from a test's text, for the decoders' tests; a text that is not one ends the test
// program, since the test itself is wrong.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quorvel::testing {

inline QJsonObject parseObject(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qFatal("test input is not a JSON object: %s", text.constData());
    }
    return document.object();
}

} // namespace quorvel::testing
