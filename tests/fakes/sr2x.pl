#!/usr/bin/perl
# Stand-in for sr2x.pl. Appends one record to $FAKE_LOG (the name and each argument after a 0x1f
# byte). "-i FAMILY -o BASE FORMAT DUMP": reads DUMP, writes BASE.FORMAT with $FAKE_SR2X_OUTPUT (unset:
# a small GPX) and exits $FAKE_SR2X_STATUS (0).
use strict;
use warnings;

if (my $log = $ENV{FAKE_LOG}) {
    open(my $fh, '>>', $log) or die "cannot log: $!\n";
    print $fh join("\x1f", 'sr2x.pl', @ARGV), "\n";
    close $fh;
}
# $FAKE_SIGNAL "sr2x.pl:<SIGNAL>" (sr2x.pl:SEGV): ends this stand-in with that signal, after its record.
my ($signalled, $signal) = split(/:/, $ENV{FAKE_SIGNAL} // '', 2);
if (($signalled // '') eq 'sr2x.pl') {
    kill $signal, $$;
    sleep 5;
    exit 99;
}
my $base;
for (my $i = 0; $i < @ARGV; $i++) {
    $base = $ARGV[$i + 1] if $ARGV[$i] eq '-o';
}
my $dump = $ARGV[-1];
my $format = $ARGV[-2];
-e $dump or die "sr2x.pl: no dump at $dump\n";
my $text = $ENV{FAKE_SR2X_OUTPUT}
    // '<?xml version="1.0"?><gpx version="1.0" creator="sr2x"><trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk></gpx>';
open(my $fh, '>', "$base.$format") or die "cannot write $base.$format: $!\n";
print $fh $text;
close $fh;
exit($ENV{FAKE_SR2X_STATUS} // 0);
