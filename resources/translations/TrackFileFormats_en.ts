<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>TrackFileFormats</name>
    <message>
        <source>alantrl</source>
        <translation>Alan Map500 tracklog</translation>
    </message>
    <message>
        <source>energympro</source>
        <translation>Energympro GPS training watch</translation>
    </message>
    <message>
        <source>f90g</source>
        <translation>F90G Automobile DVR GPS log</translation>
    </message>
    <message>
        <source>flysight</source>
        <translation>FlySight GPS file</translation>
    </message>
    <message>
        <source>garmin_fit</source>
        <translation>Flexible and Interoperable Data Transfer (FIT) Activity file</translation>
    </message>
    <message>
        <source>garmin_g1000</source>
        <translation>Garmin G1000 datalog input filter file</translation>
    </message>
    <message>
        <source>gopal</source>
        <translation>GoPal GPS track log</translation>
    </message>
    <message>
        <source>gpx</source>
        <translation>GPX XML</translation>
    </message>
    <message>
        <source>gtrnctr</source>
        <translation>Garmin Training Center</translation>
    </message>
    <message>
        <source>holux</source>
        <translation>Holux (gm-100) .wpo</translation>
    </message>
    <message>
        <source>iBlue747</source>
        <translation>iBlue747 CSV</translation>
    </message>
    <message>
        <source>iBlue757</source>
        <translation>iBlue757 CSV</translation>
    </message>
    <message>
        <source>itracku-bin</source>
        <translation>XAiOX iTrackU Logger binary file</translation>
    </message>
    <message>
        <source>kml</source>
        <translation>Google Earth (Keyhole) Markup Language</translation>
    </message>
    <message>
        <source>magellanx</source>
        <translation>Magellan SD files (as for eXplorist)</translation>
    </message>
    <message>
        <source>mainnav</source>
        <translation>Mainnav</translation>
    </message>
    <message>
        <source>motoactv</source>
        <translation>MOTOACTV CSV</translation>
    </message>
    <message>
        <source>mynav</source>
        <translation>MyNav TRC format</translation>
    </message>
    <message>
        <source>naviguide</source>
        <translation>Naviguide binary route file</translation>
    </message>
    <message>
        <source>nmea</source>
        <translation>NMEA 0183 sentences</translation>
    </message>
    <message>
        <source>qstarz-bin</source>
        <translation>Qstarz BL-1000 binary log</translation>
    </message>
    <message>
        <source>sbn</source>
        <translation>Locosys SBN binary log</translation>
    </message>
    <message>
        <source>sbp</source>
        <translation>NaviGPS GT-31/BGT-31 datalogger</translation>
    </message>
    <message>
        <source>stmsdf</source>
        <translation>Suunto Trek Manager (STM) .sdf</translation>
    </message>
    <message>
        <source>unicsv</source>
        <translation>Universal CSV with field structure in first line</translation>
    </message>
    <message>
        <source>v900</source>
        <translation>Columbus/Visiontac V900 CSV</translation>
    </message>
    <message>
        <source>wintec_tes</source>
        <translation>Wintec TES file</translation>
    </message>
</context>
</TS>
