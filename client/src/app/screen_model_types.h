#pragma once

// The view-models of the home screen, the control drawer, the settings sheet, the application picker
// and the connections view as the QML module sees them: each screen creates its own and hands it the
// controller.

#include "controllers/app_selection_view_model.h"
#include "controllers/connections_view_model.h"
#include "controllers/control_drawer_model.h"
#include "controllers/home_screen_model.h"
#include "controllers/settings_form.h"

#include <QtQml/qqmlregistration.h>

namespace quorvel {

struct AppSelectionViewModelForeign {
    Q_GADGET
    QML_FOREIGN(quorvel::AppSelectionViewModel)
    QML_NAMED_ELEMENT(AppSelectionViewModel)
};

struct ConnectionsViewModelForeign {
    Q_GADGET
    QML_FOREIGN(quorvel::ConnectionsViewModel)
    QML_NAMED_ELEMENT(ConnectionsViewModel)
};

struct SettingsFormForeign {
    Q_GADGET
    QML_FOREIGN(quorvel::SettingsForm)
    QML_NAMED_ELEMENT(SettingsForm)
};

struct HomeScreenModelForeign {
    Q_GADGET
    QML_FOREIGN(quorvel::HomeScreenModel)
    QML_NAMED_ELEMENT(HomeScreenModel)
};

struct ControlDrawerModelForeign {
    Q_GADGET
    QML_FOREIGN(quorvel::ControlDrawerModel)
    QML_NAMED_ELEMENT(ControlDrawerModel)
};

struct SpeedGaugeForeign {
    Q_GADGET
    QML_FOREIGN(quorvel::SpeedGauge)
    QML_VALUE_TYPE(speedGauge)
};

struct AppListsResultForeign {
    Q_GADGET
    QML_FOREIGN(quorvel::AppListsResult)
    QML_VALUE_TYPE(appListsResult)
};

} // namespace quorvel
