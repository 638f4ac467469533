import QtQuick
import QtQuick.Window

Window {
    objectName: "MainWindow"
    width: 1100
    height: 720
    visible: true
    title: "Galvony"
    color: "#ff0d0e12"
}
