// The application picker as a full page: which list is edited, search, a manual entry, the
// current list as chips and the installed programs to tap. "Готово" hands the lists to the
// opener through `finished`; the back control leaves with nothing (`dismissed`).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorvel.App

FocusScope {
    id: screen
    required property VpnController controller
    signal finished()
    signal dismissed()

    readonly property alias model: picker
    readonly property int sideMargin: 16

    objectName: "appSelectionScreen"
    focus: true
    Keys.onEscapePressed: screen.dismissed()

    AppSelectionViewModel {
        id: picker
        controller: screen.controller
    }

    Rectangle {
        anchors.fill: parent
        color: "#05070C"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: screen.sideMargin
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ToolButton {
                objectName: "pickerBack"
                onClicked: screen.dismissed()
                contentItem: Glyph {
                    name: "back"
                    size: 20
                }
            }
            Text {
                Layout.fillWidth: true
                text: "Выбор приложений"
                color: "#F2F8FF"
                font.pixelSize: 20
                font.weight: Font.Bold
            }
        }
        SegmentedSelector {
            objectName: "listSelector"
            Layout.fillWidth: true
            segments: picker.segmentLabels.map(label => ({
                        "label": label
                    }))
            current: picker.shownSegment
            onSelected: index => picker.segment = index
        }
        InputField {
            objectName: "pickerSearch"
            Layout.fillWidth: true
            placeholderText: "Найти приложение"
            onTextChanged: picker.query = text
        }
        FilledButton {
            objectName: "manualAddButton"
            visible: picker.manualAddVisible
            Layout.fillWidth: true
            glyph: "add"
            text: picker.manualAddLabel
            fill: "#1B2A40"
            ink: "#E8F1FF"
            onClicked: picker._addManualApp()
        }
        NoticeCard {
            Layout.fillWidth: true
            title: "Важно про приложения"
            text: "В режиме \"Обычный VPN\" список \"Без VPN\" работает как исключения. В режиме \"Сайты\" эти списки только сохраняются, а маршрутизация идёт по доменам."
        }
        SheetCard {
            objectName: "currentListCard"
            Layout.fillWidth: true
            padding: 12
            Text {
                objectName: "currentCount"
                text: picker.currentCountLine
                color: "#F2F8FF"
                font.pixelSize: 14
                font.weight: Font.Bold
            }
            Flow {
                objectName: "currentChips"
                visible: picker.currentCount > 0
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: picker.chips
                    RemovableChip {
                        required property var modelData
                        glyph: modelData.iconKey
                        text: modelData.displayName
                        maxWidth: 200
                        onRemoveClicked: picker._removeFromCurrent(modelData.entry)
                    }
                }
            }
            Text {
                visible: picker.currentCount === 0
                text: "Пока ничего не выбрано"
                color: "#5B6678"
                font.pixelSize: 12
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            ListView {
                id: offered
                objectName: "offeredList"
                anchors.fill: parent
                clip: true
                spacing: 2
                model: picker.rowModel
                ScrollBar.vertical: ScrollBar {
                    policy: ScrollBar.AsNeeded
                }
                delegate: AppRow {
                    width: offered.width
                    onClicked: picker._toggleApp(entry)
                }
            }
            Column {
                objectName: "pickerEmptyState"
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 8
                visible: picker.noAppsListed
                Glyph {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "searchOff"
                    size: 40
                    color: "#5B6678"
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Программы не найдены"
                    color: "#C9D6EA"
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Введите имя программы в поиске, чтобы добавить её вручную."
                    color: "#8C9BB3"
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
            BusyIndicator {
                objectName: "pickerSpinner"
                anchors.centerIn: parent
                visible: picker.loading
                running: picker.loading
            }
        }
        FilledButton {
            objectName: "pickerDone"
            Layout.fillWidth: true
            text: "Готово"
            onClicked: screen.finished()
        }
    }
}
