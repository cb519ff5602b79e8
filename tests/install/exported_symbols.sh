#!/usr/bin/env bash
# The dynamic symbols libnork.so defines: every one of namespace nork
# belongs to the public API (the classes and functions the installed headers
# mark NORK_API); none of the port layer or of an internal class. (Templates
# of the standard library keep their own default visibility, also where a
# library type is an argument: std::map<..., nork::CUFD> members are the
# standard library's symbols, not ours.)
# Usage: exported_symbols.sh LIBNORK_SO
set -uo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
lib=$1
[ -f "$lib" ] || fail "no library $lib"
symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-) || fail "nm $lib"
public='nork::(SDK|CService|CUFD|CUtf8StreamBuf|CUtf8WideStream|qz::CConfigService|qz::CCookie)(::|$| )|nork::(sdkSettings|listDrives|rootDirectory|statusToString)\('
prefixes='^((typeinfo name for|typeinfo for|vtable for|VTT for|non-virtual thunk to|virtual thunk to) )?'
grep -F 'nork::port::' <<<"$symbols" | head -5 | sed 's/^/port layer exported: /' >&2
ours=$(grep -E "${prefixes}nork::" <<<"$symbols")
internal=$(grep -vE "${prefixes}(${public})" <<<"$ours")
if [ -n "$internal" ]; then
    head -20 <<<"$internal" | sed 's/^/internal symbol exported: /' >&2
    fail "$(wc -l <<<"$internal") internal symbols exported"
fi
grep -qF 'nork::port::' <<<"$symbols" && fail "the port layer is exported"
for wanted in 'nork::SDK::init' 'nork::statusToString' 'nork::qz::CCookie::' 'nork::CUFD::'; do
    grep -qF "$wanted" <<<"$symbols" || fail "not exported: $wanted"
done
echo "exported: $(wc -l <<<"$ours") symbols of nork, all public; $(wc -l <<<"$symbols") in all"
