// The gate's screens that a returning user's start does not show: a chunk of its own (see
// gateScreens.ts), so the PIN page's script is read without them.
export { AppearanceChoiceScreen } from '../auth/AppearanceChoiceScreen';
export { EmailSignInScreen } from '../auth/EmailSignInScreen';
export { SecretKeyScreen } from '../auth/SecretKeyScreen';
export { HistoryOfferScreen } from '../history/OfferScreen';
export { ApprovalPrompt } from '../unlock/ApprovalPrompt';
export { EnrollmentScreen } from '../unlock/EnrollmentScreen';
export { RecoveryScreen } from '../unlock/RecoveryScreen';
export { ClientBlockedScreen } from './ClientBlockedScreen';
export { UpdateScreen } from './UpdateScreen';
