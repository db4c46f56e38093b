#!/usr/bin/env bash
# Plants faults in rollback and failure paths one at a time, in a scratch copy of the committed
# tree (build/plant/src, built there with the default preset), and tells for each whether the fault sweep
# caught it and whether the rest of the tests did. Every fault must be caught by one of them.
#
#   scripts/plant_faults.sh            every fault
#   scripts/plant_faults.sh NAME...    only those
#   JOBS=6 (default) builds and runs the tests with that many jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-6}
top=$PWD
work=$top/build/plant
src=$work/src
bld=$src/build/default

# name | file | perl substitution (run with -0: the whole file is one string) | what it plants
FAULTS=(
  'convert-commits-half|src/wfp/convert.cpp|s/  if \(!added\) \{\n    session\.fail\(\);/  if (!added) {/|a conversion that commits after a failed add'
  'acl-failure-is-success|src/rules/commands.cpp|s/if \(!wfp::ConvertAndAdd2WFP\(\*input\)\) return kInvalidArgument;/if (!wfp::ConvertAndAdd2WFP(*input)) return 0;/|a failed ACL conversion returning 0'
  'gss-part-keeps-macros|src/pattern/firewall_pattern.cpp|s/for \(const auto& \[type, span\] : installed\) UndoPart\(type, span\);/for (const auto\& [type, span] : installed)\n      if (type != QZ_CFW_RULE_TYPE_MACRO_GSS) UndoPart(type, span);/|a failed GSS part keeping its load'"'"'s macros'
  'failed-line-keeps-earlier|src/pattern/firewall_pattern.cpp|s/(    PartIndices& span = installed\.try_emplace\(p\.ruleType, added\)\.first->second;\n    span\.next = std::max\(span\.next, added\.next\);\n)/    if (status == 0) {\n$1    }\n/|a failed pattern line keeping the earlier lines'
  'exception-delete-forgets|src/rules/gss_except.cpp|s/it->second = std::move\(left\);\n        continue;/it->second = std::move(left);/|a failed exception deletion forgetting its rule'
  'applist-load-no-finish|src/applist/applist_load.cpp|s/if \(addFailed\) break;/if (addFailed) return status;/|a failed application-list load never sending load-finish'
  'applist-finish-ignored|src/applist/applist_load.cpp|s/return status == 0 \? finished : status;/(void)finished;\n  return status;/|a load-finish the driver refused reported as done'
  'applist-count-early|src/applist/applist_commands.cpp|s/(  if \(n > QZ_CFW_APPLIST_DRIVER_ITEMS_MAX\))/  *count = n;\n$1/|the item count written before the calls that can fail'
  'neighbour-unbounded|src/channel/nic.cpp|s/  if \(n > QZ_CFW_NEIGHBOR_ENTRIES_MAX\) return kReplyTooLarge;\n//|a neighbour count from the driver sizing the block unchecked'
  'teredo-keeps-filters|src/rules/commands.cpp|s/wfp::DeleteWfpFilterById\(id\);\n  return status;/(void)id;\n  return status;/|a Teredo rule the driver refused keeping its filters'
  'walk-leaks-block|src/channel/record_walk.cpp|s/(auto fail = \[&\]\(std::int32_t status\) \{\n)    os::HeapFreeBlock\(block\);\n/$1/|a failed record walk leaking its block'
  'init-failure-is-success|src/channel/lifecycle.cpp|s/if \(!wfp::RegisterWfpObjects\(\)\) result = kInvalidArgument;/wfp::RegisterWfpObjects();/|a failed callout registration reported as done'
  'listed-delete-skips|src/rules/commands.cpp|s/    deleteFilter\(id, driverForgot\);\n  \}\n\}/    (void)driverForgot;\n  }\n}/|a rule deletion that deletes none of the listed filters'
)

want=" $* "
rm -rf "$src" && mkdir -p "$src"
git archive HEAD | tar -x -C "$src"
(cd "$src" && cmake --preset default >/dev/null)

printf '%-28s %-8s %-8s %s\n' fault sweep tests planted
missed=0
for entry in "${FAULTS[@]}"; do
  IFS='|' read -r name file subst what <<<"$entry"
  [ $# -eq 0 ] || [[ $want == *" $name "* ]] || continue
  cp "$src/$file" "$work/original"
  perl -0pi -e "$subst" "$src/$file"
  if cmp -s "$src/$file" "$work/original"; then
    printf '%-28s %-8s %-8s %s\n' "$name" '-' '-' "NOT PLANTED (the code moved): $what"
    missed=1
    continue
  fi
  if ! cmake --build "$bld" -j "$JOBS" >"$work/$name.build.log" 2>&1; then
    sweep=build tests=build
  else
    sweep=missed tests=missed
    (cd "$bld" && ctest -j "$JOBS" -L fault_sweep >"$work/$name.sweep.log" 2>&1) || sweep=caught
    (cd "$bld" && ctest -j "$JOBS" -LE fault_sweep >"$work/$name.tests.log" 2>&1) || tests=caught
  fi
  printf '%-28s %-8s %-8s %s\n' "$name" "$sweep" "$tests" "$what"
  [ "$sweep" = missed ] && [ "$tests" = missed ] && missed=1
  cp "$work/original" "$src/$file"
done
cmake --build "$bld" -j "$JOBS" >/dev/null 2>&1 || true  # leave the scratch build as committed
exit $missed
