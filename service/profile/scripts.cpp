// The scripts OpenVPN runs at the hooks of the service's command line.
#include <string_view>

#include "service/profile/internal.h"

namespace quorin::profile {

// Collects servers and domains from the foreign_option_* variables, then writes one dictionary to
// the service's State and Setup DNS and to two Quorin keys. Bash lists the variable names as text,
// so foreign_option_10 comes before foreign_option_2. The entry "Quorin : true" in the State DNS
// marks a service already taken over; saving again then would put the VPN's own DNS over the saved
// one. Under -e a failing command ends the script, but a pipeline counts by its last command, so a
// failing killall is ignored.
const std::string_view upScript = R"script(#!/bin/bash -e

CONN_ID="$(echo ${config} | /sbin/md5)"

for optionname in ${!foreign_option_*} ; do
  option="${!optionname}"
  echo $option
  part1=$(echo "$option" | cut -d " " -f 1)
  part2=$(echo "$option" | cut -d " " -f 2)
  part3=$(echo "$option" | cut -d " " -f 3)
  if [ "$part1" == "dhcp-option" ] ; then
    if [ "$part2" == "DNS" ] ; then
      DNS_SERVERS="$DNS_SERVERS $part3"
    fi
    if [ "$part2" == "DOMAIN" ] || [ "$part2" == "DOMAIN-SEARCH" ] ; then
      DNS_SEARCH="$DNS_SEARCH $part3"
    fi
  fi
done

if [ -z "$DNS_SERVERS" ] && [ -z "$DNS_SEARCH" ] ; then
  exit 0
fi

SERVICE_ID="$(/usr/sbin/scutil <<EOF | grep PrimaryService | sed -e 's/.*PrimaryService : //'
open
show State:/Network/Global/IPv4
quit
EOF
)"

# Without a primary service there is nothing to put the DNS on.
if [ -z "$SERVICE_ID" ] ; then
  exit 0
fi

SERVICE_ORIG="$(/usr/sbin/scutil <<EOF | grep Quorin | sed -e 's/.*Quorin : //'
open
show State:/Network/Service/${SERVICE_ID}/DNS
quit
EOF
)"

SERVICE_SETUP="$(/usr/sbin/scutil <<EOF
open
show Setup:/Network/Service/${SERVICE_ID}/DNS
quit
EOF
)"

# Saves the service's DNS of domain $1 under its restore key.
saveDns() {
  /usr/sbin/scutil <<EOF > /dev/null
open
get $1:/Network/Service/${SERVICE_ID}/DNS
set $1:/Network/Quorin/Restore/${SERVICE_ID}
quit
EOF
}

if [ "$SERVICE_ORIG" != "true" ] ; then
  saveDns State
  if [[ "$SERVICE_SETUP" == *"No such key"* ]] ; then
    /usr/sbin/scutil <<EOF > /dev/null
open
remove Setup:/Network/Quorin/Restore/${SERVICE_ID}
quit
EOF
  else
    saveDns Setup
  fi
fi

{
  echo "open"
  echo "d.init"
  if [ -n "$DNS_SERVERS" ] ; then
    echo "d.add ServerAddresses * ${DNS_SERVERS}"
  fi
  if [ -n "$DNS_SEARCH" ] ; then
    echo "d.add SearchDomains * ${DNS_SEARCH}"
  fi
  echo "d.add Quorin true"
  echo "set State:/Network/Service/${SERVICE_ID}/DNS"
  echo "set Setup:/Network/Service/${SERVICE_ID}/DNS"
  echo "set State:/Network/Quorin/DNS"
  echo "set State:/Network/Quorin/Connection/${CONN_ID}"
  echo "quit"
} | /usr/sbin/scutil > /dev/null

killall -HUP mDNSResponder | true

exit 0
)script";

// CONN_ID must come from the same config path as in upScript, or the key set there would not be
// found. The service's DNS and the Restore keys stay as they are.
const std::string_view downScript = R"script(#!/bin/bash -e

CONN_ID="$(echo ${config} | /sbin/md5)"

/usr/sbin/scutil <<EOF > /dev/null
open
remove State:/Network/Quorin/Connection/${CONN_ID}
remove State:/Network/Quorin/DNS
quit
EOF

exit 0
)script";

// With no command after the first line, bash exits with 0 and prints nothing.
const std::string_view blockScript = "#!/bin/bash\n";

}  // namespace quorin::profile
