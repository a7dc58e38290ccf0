#include "links/link_registration_offer.h"

#include <QFileInfo>

namespace quorvel {

LinkRegistrationStep nextLinkRegistrationStep(const LinkRegistrationFacts& facts) {
    if (isSameProgram(facts.registeredProgram, facts.program) || facts.answer == false) {
        return LinkRegistrationStep::none;
    }
    if (facts.registeredProgram.isEmpty() || !facts.registeredExists) {
        return facts.answer == true ? LinkRegistrationStep::registerAgain : LinkRegistrationStep::ask;
    }
    return facts.answer.has_value() ? LinkRegistrationStep::none : LinkRegistrationStep::askOverOther;
}

LinkRegistrationOffer::LinkRegistrationOffer(std::shared_ptr<LinkHandlerRegistry> registry, QString program,
                                             QObject* parent)
    : QObject(parent), registry_(std::move(registry)), program_(std::move(program)) {}

LinkRegistrationFacts LinkRegistrationOffer::facts() const {
    const QString registered = programOfOpenCommand(registry_->registeredCommand());
    return LinkRegistrationFacts{
        .program = program_,
        .registeredProgram = registered,
        .registeredExists = !registered.isEmpty() && QFileInfo(registered).isFile(),
        .answer = registry_->rememberedAnswer(),
    };
}

void LinkRegistrationOffer::consider() {
    if (!registry_ || !registry_->supported()) {
        return;
    }
    const LinkRegistrationFacts current = facts();
    switch (nextLinkRegistrationStep(current)) {
    case LinkRegistrationStep::none:
        return;
    case LinkRegistrationStep::registerAgain:
        registerThisProgram();
        return;
    case LinkRegistrationStep::ask:
        question_ = linkRegistrationQuestion + linkRegistrationPromise;
        break;
    case LinkRegistrationStep::askOverOther:
        question_ = linkRegistrationOverOtherPrefix + current.registeredProgram +
                    linkRegistrationOverOtherQuestion + linkRegistrationPromise;
        break;
    }
    asking_ = true;
    emit changed();
}

void LinkRegistrationOffer::answer(bool agreed) {
    if (!asking_) {
        return;
    }
    asking_ = false;
    registry_->rememberAnswer(agreed);
    if (agreed) {
        registerThisProgram();
    }
    emit changed();
}

void LinkRegistrationOffer::registerThisProgram() {
    if (auto registered = registry_->registerProgram(program_); !registered) {
        failure_ = linkRegistrationFailedPrefix + registered.error();
        emit changed();
    }
}

void LinkRegistrationOffer::dismissFailure() {
    if (!failure_.isEmpty()) {
        failure_.clear();
        emit changed();
    }
}

} // namespace quorvel
