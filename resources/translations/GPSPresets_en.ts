<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>GPSPresets</name>
    <message>
        <source>95D8663C-5822-44EB-9E04-F6EB1FA2DB50</source>
        <translation>Garmin receivers with a USB port. Connect the receiver with its USB cable and switch it on; tracks and waypoints are read directly over USB.</translation>
    </message>
    <message>
        <source>FC6478B5-688A-4C13-A69F-DB228056AA7A</source>
        <translation>Older Garmin receivers with a serial data cable. Set the receiver's interface to Garmin (GRMN/GRMN) and choose the serial port or USB serial adapter.</translation>
    </message>
    <message>
        <source>613B9F58-D160-4376-B959-A68D407DD429</source>
        <translation>Connect the logger with its USB cable and switch it on. The logger appears as a USB serial port; choose that port.</translation>
    </message>
    <message>
        <source>131493D3-82E0-4C61-953E-3D213DEBED1A</source>
        <translation>MTK based logger. Connect it with its USB cable and switch it on; it appears as a USB serial port. Downloading a full log takes a few minutes.</translation>
    </message>
    <message>
        <source>4794F155-25C7-4BBD-A9B5-870AA5BEAC05</source>
        <translation>MTK based logger. Connect it with its USB cable and switch it on; it appears as a USB serial port. Logs copied from a memory card can be converted on the Convert tab.</translation>
    </message>
    <message>
        <source>B9CB9968-3670-4364-BBB7-26D2424478D7</source>
        <translation>Connect the logger with its USB cable; it appears as a USB serial port. Switch the logger to its data mode before the download.</translation>
    </message>
    <message>
        <source>BDBB8F40-E916-4C19-828B-61E564F9196F</source>
        <translation>Connect the logger with its USB cable; it appears as a USB serial port.</translation>
    </message>
    <message>
        <source>498D358A-759A-4DF2-BB45-D621C9B0646E</source>
        <translation>Connect the logger with its USB cable and switch it on; it appears as a USB serial port.</translation>
    </message>
    <message>
        <source>2A8B41AE-0352-4F72-B7CB-F8E04D6AA03A</source>
        <translation>SkyTraq based USB stick logger. Plug it in; it appears as a USB serial port.</translation>
    </message>
    <message>
        <source>0F46B4C2-0269-4392-9BE7-E19B26CBF33D</source>
        <translation>Connect the miniHomer with its USB cable; it appears as a USB serial port.</translation>
    </message>
    <message>
        <source>73B3D7AB-D183-427B-B851-8FC43487703A</source>
        <translation>NaviLink receiver. Connect its data cable and choose the serial port.</translation>
    </message>
    <message>
        <source>7A518E6A-C73B-46E7-B7E3-93F437B718AD</source>
        <translation>Magellan receivers with a serial data cable. Turn the receiver's NMEA output off and choose the serial port.</translation>
    </message>
    <message>
        <source>1F33713D-3A0A-4F86-B408-F13DB8C216A9</source>
        <translation>Connect the logger with its USB cable. The log is read with igotu2gpx directly over USB.</translation>
    </message>
    <message>
        <source>00828915-7C04-44C5-B37C-EF2C7DAB4E68</source>
        <translation>Connect the logger with its USB cable. The log is read with igotu2gpx directly over USB.</translation>
    </message>
    <message>
        <source>36BF601D-88C7-4614-94D0-E09D0A4205E3</source>
        <translation>iTrackU logger with a SiRFstarIII chip. Connect it with its USB cable and choose the serial port it appears as.</translation>
    </message>
    <message>
        <source>82089464-7257-40F3-AFC1-B3D144866392</source>
        <translation>iTrackU logger with a Nemerix chip. Connect it with its USB cable and choose the serial port it appears as.</translation>
    </message>
    <message>
        <source>704EB6D9-219D-4B3D-9DDC-E55D20DAA683</source>
        <translation>Connect the logger with its USB cable and choose the serial port it appears as. The log is read with rgm3800.py.</translation>
    </message>
    <message>
        <source>641AEE0D-5630-44B8-B2E3-60FC87BAE041</source>
        <translation>A logger that publishes its log on the local network. Join the logger's network, then choose the logger from the list of services.</translation>
    </message>
</context>
</TS>
