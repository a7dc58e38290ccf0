#pragma once

// Whether this client opens `vless://` links, decided once with the user. The installer
// registers the installed client; a copy run from elsewhere (the portable folder) asks at its
// first start with a small notice, "Да" or "Нет", and remembers the answer. A registration that
// names another program still on the disk is never replaced without asking; one that names a
// program that is gone counts as none.

#include "links/link_handler_registry.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

namespace quorvel {

inline const QString linkRegistrationQuestion =
    QStringLiteral("Открывать ссылки vless:// из браузера и мессенджеров в Quorvel VPN?");
inline const QString linkRegistrationOverOtherPrefix =
    QStringLiteral("Ссылки vless:// сейчас открывает другая программа: ");
inline const QString linkRegistrationOverOtherQuestion = QStringLiteral(". Открывать их в Quorvel VPN?");
// Said with either question: a link never replaces the server by itself.
inline const QString linkRegistrationPromise =
    QStringLiteral(" Ключ из ссылки заменит сохранённый только после вашего подтверждения.");
inline const QString linkRegistrationFailedPrefix =
    QStringLiteral("Не удалось зарегистрировать ссылки vless://: ");

// What the start does about the registration.
enum class LinkRegistrationStep {
    none,          // links open this client, or the user said no, or was asked over another program
    registerAgain, // the user agreed before and no program that exists opens links: register
    ask,           // no program that exists opens links and the user was never asked
    askOverOther,  // another program that exists opens links and the user was never asked
};

struct LinkRegistrationFacts {
    // This client.
    QString program;
    // The program the registration runs, empty when there is none, and whether it exists.
    QString registeredProgram;
    bool registeredExists = false;
    std::optional<bool> answer;
};

LinkRegistrationStep nextLinkRegistrationStep(const LinkRegistrationFacts& facts);

class LinkRegistrationOffer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The offer is made by the application")
    // The question is shown and waits for `answer`.
    Q_PROPERTY(bool asking READ asking NOTIFY changed)
    Q_PROPERTY(QString question READ question NOTIFY changed)
    // Why the registration the user agreed to failed; empty otherwise.
    Q_PROPERTY(QString failure READ failure NOTIFY changed)

public:
    // Without a registry nothing is ever offered.
    LinkRegistrationOffer(std::shared_ptr<LinkHandlerRegistry> registry, QString program,
                          QObject* parent = nullptr);

    // Looks at the registration once, at the start: registers, asks, or does nothing.
    void consider();
    // The user's answer to the question: remembered, and on "Да" links are registered for this
    // client.
    Q_INVOKABLE void answer(bool agreed);
    // The user has read the failure.
    Q_INVOKABLE void dismissFailure();

    bool asking() const { return asking_; }
    QString question() const { return question_; }
    QString failure() const { return failure_; }

signals:
    void changed();

private:
    LinkRegistrationFacts facts() const;
    void registerThisProgram();

    std::shared_ptr<LinkHandlerRegistry> registry_;
    QString program_;
    bool asking_ = false;
    QString question_;
    QString failure_;
};

} // namespace quorvel
